"""Print the document properties of an office document (or any compound file).

    scripts/python examples/office_properties.py DOCUMENT.doc
"""

import sys

import kvstg

c = kvstg.constants
if len(sys.argv) != 2:
    # Without an argument, make a small document to read.
    import subprocess
    import tempfile
    folder = tempfile.mkdtemp()
    factory = kvstg.Dispatch("kvStorage.kvStorage")
    made = factory.CreateStorageFile(folder + "/sample.doc", c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE + c.STG_CREATE)
    made.siOpenSummaryInfo()
    made.siSetTitle("Sample")
    made.siSetAuthor("Nobody")
    made.siSaveSummaryInfo()
    made.Commit(c.STG_DEFAULT)
    del made
    sys.argv.append(folder + "/sample.doc")

factory = kvstg.Dispatch("kvStorage.kvStorage")
# The property sets load only from a storage open for writing; a transacted
# opening that is never committed leaves the document as it was.
doc = factory.OpenStorageFile(sys.argv[1], c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE + c.STG_TRANSACTED)
if doc.siOpenSummaryInfo():
    for label, getter in [("Title", doc.siGetTitle), ("Subject", doc.siGetSubject), ("Author", doc.siGetAuthor),
                          ("Keywords", doc.siGetKeywords), ("Comments", doc.siGetComments),
                          ("Last author", doc.siGetLastAuthor), ("Revision", doc.siGetRevNum),
                          ("Application", doc.siGetApplication), ("Created", doc.siGetCreateDate),
                          ("Saved", doc.siGetLastSaveDate), ("Pages", doc.siGetNumberOfPages),
                          ("Words", doc.siGetNumberOfWords)]:
        print("%-12s %s" % (label, getter()))
if doc.dsiOpenDocSummaryInfo():
    print("%-12s %s" % ("Company", doc.dsiGetCompany()))
    print("%-12s %s" % ("Category", doc.dsiGetCategory()))
if doc.dsiOpenUserSummaryInfo():
    for i in range(doc.dsiUserCount()):
        try:
            value = doc.dsiUserGet(i)
        except kvstg.com_error:
            # The component hands out texts, whole numbers, truth values and
            # dates; `kvstg props` shows values of every other type.
            value = "(a value of another type)"
        print("%-12s %s" % (doc.dsiUserDirectory(i), value))
