// A JScript client of the three property sets of a storage: Summary
// Information (si*), Document Summary Information (dsi*) and the
// user-defined properties (dsiUser*), set, saved, committed, loaded again by
// a new storage object and read; errors caught with try...catch. Writes
// properties.stg, whose sets the Linux side reads (expected/properties.stg.txt)
// and readback.vbs reads again in VBScript.
//
// The user-defined set is the second section of the Document Summary
// Information stream, so it has a file of its own here, user.stg, beside the
// Document Summary Information set it shares the stream with. Wine's
// property-set storage does not keep the two sections together: the checks
// after reloading user.stg are listed in windows/wine-differences.txt.
var kv = new ActiveXObject("kvStorage.kvStorage.1");
var mode = STG_READWRITE + STG_SHARE_EXCLUSIVE;
function own(number) { return 0x80040000 + number; }
var file = workFile("properties.stg");
var root = kv.CreateStorageFile(file, mode + STG_CREATE);

// ---- Summary Information.
root.siSetTitle("Quarterly report");
root.siSetSubject("Sales");
root.siSetAuthor("A. Writer");
root.siSetKeywords("sales quarter");
root.siSetComments("Figures for the first quarter");
root.siSetTemplate("Normal.dot");
root.siSetLastAuthor("B. Editor");
root.siSetRevNum(3);
root.siIncrementRevNum();
root.siSetTotalEditTime(90);
root.siSetNumberOfPages(12);
root.siSetNumberOfWords(3400);
root.siSetNumberOfCharacters(20000);
root.siSetApplication("kvStg client scripts");
root.siSetSecurity(2);
// The recorded dates: now, through the DOS form (two-second steps).
root.siRecordPrintDate();
var printed = root.siGetLastPrintDate();
// (Wine's JScript has no typeof for a date value: E_NOTIMPL.)
check("siGetLastPrintDateIsRecent", new Date(printed).getFullYear() >= 2024, true);
check("siGetCreateDateOfANewSetIsZero", new Date(root.siGetCreateDate()).getFullYear(), 1899);
root.siStartEditTimer();
root.siAddEditTimerToTotal();
check("EditTimerAddsUnderAMinute", root.siGetTotalEditTime(), 90);
checkCall("siSaveSummaryInfo", function () { root.siSaveSummaryInfo(); });

// ---- Document Summary Information (the two flags 0: a -1 flag makes the
// set unreadable to Wine, see windows/wine-differences.txt).
root.dsiSetCategory("Finance");
root.dsiSetPresentationTarget("On-screen Show");
root.dsiSetManager("C. Manager");
root.dsiSetCompany("Corvane");
root.dsiSetNumBytes(123456);
root.dsiSetNumLines(56);
root.dsiSetNumParagraphs(7);
root.dsiSetNumSlides(8);
root.dsiSetNumNotes(9);
root.dsiSetNumHiddenSlides(1);
root.dsiSetNumMMClips(2);
root.dsiSetScaleCrop(0);
root.dsiSetLinksUpToDate(0);
checkCall("dsiSaveDocSummaryInfo", function () { root.dsiSaveDocSummaryInfo(); });

root.Commit(STG_DEFAULT);
root = null;

// ---- A new storage object on the file shows the defaults until it loads.
root = kv.OpenStorageFile(file, mode);
check("TitleBeforeLoading", root.siGetTitle(), "");
check("siOpenSummaryInfo", root.siOpenSummaryInfo(), 1);
check("siGetTitle", root.siGetTitle(), "Quarterly report");
check("siGetSubject", root.siGetSubject(), "Sales");
check("siGetAuthor", root.siGetAuthor(), "A. Writer");
check("siGetKeywords", root.siGetKeywords(), "sales quarter");
check("siGetComments", root.siGetComments(), "Figures for the first quarter");
check("siGetTemplate", root.siGetTemplate(), "Normal.dot");
check("siGetLastAuthor", root.siGetLastAuthor(), "B. Editor");
check("siGetRevNum", root.siGetRevNum(), "4");
check("siGetTotalEditTime", root.siGetTotalEditTime(), 90);
check("siGetNumberOfPages", root.siGetNumberOfPages(), 12);
check("siGetNumberOfWords", root.siGetNumberOfWords(), 3400);
check("siGetNumberOfCharacters", root.siGetNumberOfCharacters(), 20000);
check("siGetApplication", root.siGetApplication(), "kvStg client scripts");
check("siGetSecurity", root.siGetSecurity(), 2);

checkCall("dsiOpenDocSummaryInfo", function () { return root.dsiOpenDocSummaryInfo(); }, 1);
check("dsiGetCategory", root.dsiGetCategory(), "Finance");
check("dsiGetPresentationTarget", root.dsiGetPresentationTarget(), "On-screen Show");
check("dsiGetManager", root.dsiGetManager(), "C. Manager");
check("dsiGetCompany", root.dsiGetCompany(), "Corvane");
check("dsiGetNumBytes", root.dsiGetNumBytes(), 123456);
check("dsiGetNumLines", root.dsiGetNumLines(), 56);
check("dsiGetNumParagraphs", root.dsiGetNumParagraphs(), 7);
check("dsiGetNumSlides", root.dsiGetNumSlides(), 8);
check("dsiGetNumNotes", root.dsiGetNumNotes(), 9);
check("dsiGetNumHiddenSlides", root.dsiGetNumHiddenSlides(), 1);
check("dsiGetNumMMClips", root.dsiGetNumMMClips(), 2);
check("dsiGetScaleCrop", root.dsiGetScaleCrop(), 0);
check("dsiGetLinksUpToDate", root.dsiGetLinksUpToDate(), 0);

// ---- The component's own errors.
var loose = new ActiveXObject("kStorage.kStorage.1");
checkThrows("siOpenSummaryInfoOfAnInvalidObject", own(STG_E_OBJECTNOTVALID),
            "This object is not valid.  An instance can only be created from other objects in the kvStg component.",
            function () { loose.siOpenSummaryInfo(); });
checkThrows("dsiSaveDocSummaryInfoOfAnInvalidObject", own(STG_E_OBJECTNOTVALID), undefined,
            function () { loose.dsiSaveDocSummaryInfo(); });
root = null;

// ---- User-defined properties, by position from 0, beside a Document
// Summary Information set.
root = kv.CreateStorageFile(workFile("user.stg"), mode + STG_CREATE);
root.dsiSetCompany("Corvane");
checkCall("dsiSaveDocSummaryInfoBesideUserProperties", function () { root.dsiSaveDocSummaryInfo(); });
// ---- User-defined properties, by position from 0.
check("dsiUserAddText", root.dsiUserAdd("Client", "Kovara Ltd"), 1);
check("dsiUserAddNumber", root.dsiUserAdd("Budget", 125000), 2);
check("dsiUserAddFlag", root.dsiUserAdd("Approved", true), 3);
check("dsiUserAddDropped", root.dsiUserAdd("Dropped", "soon gone"), 4);
check("dsiUserDelete", root.dsiUserDelete(3), 3);
root.dsiUserSet(1, "Budget", 130000);
check("dsiUserCount", root.dsiUserCount(), 3);
check("dsiUserDirectory", root.dsiUserDirectory(1), "Budget");
check("dsiUserGetAfterSet", root.dsiUserGet(1), 130000);
checkThrows("dsiUserGetBeyondTheEnd", own(STG_E_INVALIDINDEX),
            "The index value does not correspond to an existing item.  Check that you are not using a value greater than the number of elements.",
            function () { root.dsiUserGet(3); });
checkThrows("dsiUserAddOfAScriptObject", own(STG_E_INVALIDINDEX), undefined,
            function () { root.dsiUserAdd("Object", {}); });
check("dsiUserCountAfterARefusedAdd", root.dsiUserCount(), 3);
checkCall("dsiSaveUserSummaryInfo", function () { root.dsiSaveUserSummaryInfo(); });
root.Commit(STG_DEFAULT);
root = null;
root = kv.OpenStorageFile(workFile("user.stg"), mode);
checkCall("dsiOpenUserSummaryInfo", function () { return root.dsiOpenUserSummaryInfo(); }, 1);
check("UserPropertiesAfterLoading", root.dsiUserCount(), 3);
var listed = [];
for (var i = 0; i < root.dsiUserCount(); i++) listed.push(root.dsiUserDirectory(i) + "=" + root.dsiUserGet(i));
check("UserPropertiesByPosition", listed.join(" "), "Client=Kovara Ltd Budget=130000 Approved=true");
checkCall("DocumentSummaryBesideUserPropertiesLoads", function () { return root.dsiOpenDocSummaryInfo(); }, 1);
check("CompanyBesideUserProperties", root.dsiGetCompany(), "Corvane");
root = null;

// ---- A flag of -1 (the Automation true) in its own file.
root = kv.CreateStorageFile(workFile("flags.stg"), mode + STG_CREATE);
root.dsiSetScaleCrop(-1);
root.dsiSetLinksUpToDate(-1);
checkCall("dsiSaveDocSummaryInfoWithTrueFlags", function () { root.dsiSaveDocSummaryInfo(); });
root.Commit(STG_DEFAULT);
root = null;
root = kv.OpenStorageFile(workFile("flags.stg"), mode);
checkCall("DocumentSummaryWithTrueFlagsLoads", function () { return root.dsiOpenDocSummaryInfo(); }, 1);
check("TrueScaleCropKeepsItsValue", root.dsiGetScaleCrop(), -1);
root = null;
finish();
