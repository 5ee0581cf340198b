"""Document properties set from Python, read back by an independent reader."""

import datetime
import subprocess


def test_properties_read_by_olefile(factory, c, tmp_path):
    path = str(tmp_path / "props.cfs")
    root = factory.CreateStorageFile(path, c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE + c.STG_CREATE)
    root.siOpenSummaryInfo()
    root.siSetTitle("A title from Python")
    root.siSetAuthor("Ada")
    root.siSetNumberOfPages(12)
    root.siRecordCreateDate()
    root.siSaveSummaryInfo()
    root.dsiOpenDocSummaryInfo()
    root.dsiSetCompany("kvStg Ltd")
    root.dsiSetNumLines(3)
    root.dsiSaveDocSummaryInfo()
    root.dsiOpenUserSummaryInfo()
    root.dsiUserAdd("Reviewed", True)
    root.dsiUserAdd("Pages checked", 7)
    root.dsiSaveUserSummaryInfo()
    assert root.siGetTitle() == "A title from Python"
    assert isinstance(root.siGetCreateDate(), datetime.datetime)
    root.Commit(c.STG_DEFAULT)
    del root
    out = subprocess.run(["/usr/bin/python3", "-c",
                          "import sys, olefile\n"
                          "m = olefile.OleFileIO(sys.argv[1]).get_metadata()\n"
                          "print(m.title.decode(), '|', m.author.decode(), '|', m.num_pages, '|',"
                          " m.company.decode(), '|', m.lines)", path],
                         capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "A title from Python | Ada | 12 | kvStg Ltd | 3"
