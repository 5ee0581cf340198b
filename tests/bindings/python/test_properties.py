"""Document properties set from Python, read back by an independent reader."""

import datetime
import subprocess

import kvstg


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


TEXTS = ["siTitle", "siSubject", "siAuthor", "siKeywords", "siComments", "siTemplate", "siLastAuthor",
         "siApplication", "dsiCategory", "dsiPresentationTarget", "dsiManager", "dsiCompany"]
NUMBERS = ["siNumberOfPages", "siNumberOfWords", "siNumberOfCharacters", "siSecurity", "siTotalEditTime",
           "dsiNumBytes", "dsiNumLines", "dsiNumParagraphs", "dsiNumSlides", "dsiNumNotes", "dsiNumHiddenSlides",
           "dsiNumMMClips"]
FLAGS = ["dsiScaleCrop", "dsiLinksUpToDate"]


def test_every_property_member_saves_and_loads(factory, c, tmp_path):
    path = str(tmp_path / "all.cfs")
    root = factory.CreateStorageFile(path, c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE + c.STG_CREATE)
    assert root.siOpenSummaryInfo() == 0 and root.dsiOpenDocSummaryInfo() == 0
    for i, name in enumerate(TEXTS):
        getattr(root, name.replace("si", "siSet", 1) if name.startswith("si") else name.replace("dsi", "dsiSet", 1))(
            "text %d" % i)
    for i, name in enumerate(NUMBERS):
        getattr(root, name.replace("si", "siSet", 1) if name.startswith("si") else name.replace("dsi", "dsiSet", 1))(
            10 + i)
    for name in FLAGS:
        getattr(root, name.replace("dsi", "dsiSet", 1))(1)
    root.siSetRevNum(41)
    root.siIncrementRevNum()
    root.siStartEditTimer()
    root.siAddEditTimerToTotal()
    root.siRecordPrintDate()
    root.siRecordCreateDate()
    root.siRecordSaveDate()
    root.siSaveSummaryInfo()
    root.dsiSaveDocSummaryInfo()
    assert root.dsiOpenUserSummaryInfo() == 0
    assert root.dsiUserAdd("Checked", True) == 1
    assert root.dsiUserAdd("Count", 7) == 2
    root.dsiUserSet(1, "Count", 8)  # entries count from 0
    assert root.dsiUserCount() == 2
    assert root.dsiUserDirectory(0) == "Checked"
    assert root.dsiUserDelete(0) == 1
    assert root.dsiUserCount() == 1 and root.dsiUserDirectory(0) == "Count"
    root.dsiSaveUserSummaryInfo()
    root.Commit(c.STG_DEFAULT)
    kvstg.release(root)

    root = factory.OpenStorageFile(path, c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE + c.STG_TRANSACTED)
    assert root.siOpenSummaryInfo() == 1 and root.dsiOpenDocSummaryInfo() == 1
    for i, name in enumerate(TEXTS):
        getter = name.replace("si", "siGet", 1) if name.startswith("si") else name.replace("dsi", "dsiGet", 1)
        assert getattr(root, getter)() == "text %d" % i, getter
    for i, name in enumerate(NUMBERS):
        getter = name.replace("si", "siGet", 1) if name.startswith("si") else name.replace("dsi", "dsiGet", 1)
        assert getattr(root, getter)() == 10 + i or name == "siTotalEditTime", getter
    for name in FLAGS:
        assert getattr(root, name.replace("dsi", "dsiGet", 1))() == 1
    assert root.siGetRevNum() == "42"
    for getter in ("siGetLastPrintDate", "siGetCreateDate", "siGetLastSaveDate"):
        assert isinstance(getattr(root, getter)(), datetime.datetime)
    assert root.dsiOpenUserSummaryInfo() == 1
    assert root.dsiUserCount() == 1
    assert (root.dsiUserDirectory(0), root.dsiUserGet(0)) == ("Count", 8)
