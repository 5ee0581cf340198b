// A JScript client of the stream object: the values JScript has, written
// with VariantPut, Put and PutString; blocks and records through lent
// addresses; a picture and a persisted object stored and brought back as
// live objects; the component's own errors caught with try...catch. Writes
// values.stg, which readback.vbs reads back and the Linux side reads byte for
// byte (expected/values.stg.txt).
//
// JScript passes every argument by value, so it reads nothing through an
// [in, out] argument (VariantGet, Get, GetString, the listings' Type): the
// reading is done by readback.vbs. A JScript Date or Array is a script
// object, which has no stored form; Wine's JScript has no getVarDate, so no
// date is written from here.
var kv = new ActiveXObject("kvStorage.kvStorage.1");
var mode = STG_READWRITE + STG_SHARE_EXCLUSIVE;
var INVALIDTYPE = "This variant type is not supported for read or writing.";
var root = kv.CreateStorageFile(workFile("values.stg"), mode + STG_CREATE);

function u16(n) { return String.fromCharCode(n & 0xFF, (n >>> 8) & 0xFF); }
function u32(n) { return u16(n & 0xFFFF) + u16((n >>> 16) & 0xFFFF); }
function own(number) { return 0x80040000 + number; }

// ---- Typed values: a JScript integer is a long, any other number a double.
var st = root.CreateStream("Typed", mode);
st.VariantPut(-1, 7);
st.VariantPut(-1, 2.5);
st.VariantPut(-1, "JScript");
st.VariantPut(-1, true);
st.VariantPut(-1, null);
st.VariantPut(-1, undefined);
check("SizeOfTheTypedRecords", st.GetSize(), 6 + 10 + 11 + 4 + 2 + 2);
checkThrows("VariantPutOfAScriptDate", own(STG_E_INVALIDTYPE), INVALIDTYPE, function () { st.VariantPut(-1, new Date()); });
checkThrows("VariantPutOfAScriptArray", own(STG_E_INVALIDTYPE), INVALIDTYPE, function () { st.VariantPut(-1, [1, 2]); });
check("NothingWrittenForScriptObjects", st.GetSize(), 35);
check("EOFAtTheEnd", st.EOF, 1);
check("SeekToTheStart", st.Seek(0, STG_STREAM_SEEK_SET), 0);
check("EOFAtTheStart", st.EOF, 0);
st = null;

// ---- Raw values and text fields.
st = root.CreateStream("Raw", mode);
st.Put(-1, 258);
st.Put(-1, "raw");
st.Put(-1, 0.5);
check("SizeOfTheRawValues", st.GetSize(), 4 + 3 + 8);
checkThrows("PutOfAScriptObject", own(STG_E_INVALIDTYPE), INVALIDTYPE, function () { st.Put(-1, {}); });
st = null;
st = root.CreateStream("Text", mode);
st.PutString("JScript", 8, true);
st.PutString("-12.5", 5, true);
st.PutString("false", 11, false);
check("SizeOfTheTextFields", st.GetSize(), 10 + 6 + 9);
checkThrows("PutStringOfANegativeType", own(STG_E_INVALIDTYPE), INVALIDTYPE, function () { st.PutString("x", -1, true); });
st.Seek(0, STG_STREAM_SEEK_SET);
st.GetString("");
check("GetStringMovesPastTheField", st.Seek(0, STG_STREAM_SEEK_CUR), 10);
st = null;

// ---- Blocks and records through lent addresses.
var src = root.CreateStream("Source", mode);
src.Put(0, "0123456789");
var address = src.GetBlock(0, 10);
var blocks = root.CreateStream("Blocks", mode);
blocks.PutBlock(-1, 10, address);
blocks.PutRecord(3, 4, address);
check("BlockAndRecordSize", blocks.GetSize(), 16);
var record = src.GetBlock(0, 4);
blocks.GetRecord(1, 4, record);
src.PutBlock(10, 4, record);
check("RecordCopiedBackSize", src.GetSize(), 14);
blocks = null;
src = null;

// ---- A picture: its stored form (the signature "lt", two zeros, the byte
// count, the image file) loaded with GetPicture and stored again with
// PutPicture. The image is a 2 x 2 bitmap of 24 bits. (A script host makes no
// picture of its own here: VBScript's LoadPicture is not in Wine's engine.)
var bmp = "BM" + u32(70) + u32(0) + u32(54) + u32(40) + u32(2) + u32(2) + u16(1) + u16(24) + u32(0) + u32(16) +
          u32(2835) + u32(2835) + u32(0) + u32(0) +
          String.fromCharCode(0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0, 0, 0x70, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0);
st = root.CreateStream("Picture", mode);
st.Put(0, "lt" + u16(0) + u32(bmp.length) + bmp);
st.Seek(0, STG_STREAM_SEEK_SET);
var picture = checkCall("GetPicture", function () { return st.GetPicture(); });
if (picture) {
    check("PictureIsABitmap", picture.Type, 1);
    check("PictureIsSquare", picture.Width, picture.Height);
    check("PictureWidthIn001mm", picture.Width, 53);
    var copy = root.CreateStream("PictureCopy", mode);
    checkCall("PutPicture", function () { copy.PutPicture(picture); });
    check("PictureStoredAsLoaded", copy.GetSize(), 78);
    checkThrows("PutPictureOfANonPicture", 0x80004002, undefined,
                function () { copy.PutPicture(new ActiveXObject("Scripting.Dictionary")); });
    copy = null;
}
st = null;

// ---- A persisted object: a font saved after its class id and loaded as a
// new font with the same state.
var font = new ActiveXObject("StdFont");
font.Size = 20;
font.Bold = true;
font.Italic = true;
st = root.CreateStream("Object", mode);
checkCall("PutObject", function () { st.PutObject(font); });
st.Seek(0, STG_STREAM_SEEK_SET);
var loaded = checkCall("GetObject", function () { return st.GetObject(); });
if (loaded) {
    check("LoadedFontSize", loaded.Size, font.Size);
    check("LoadedFontBold", loaded.Bold, true);
    check("LoadedFontItalic", loaded.Italic, true);
    check("LoadedFontName", loaded.Name, font.Name);
}
checkThrows("PutObjectOfAnObjectThatCannotSaveItself", 0x80004002, undefined,
            function () { st.PutObject(new ActiveXObject("Scripting.Dictionary")); });
st = null;

// ---- The listing and the errors of a storage, caught.
var names = [];
for (var name = root.EnumDirectory(STG_ENUM_START, 0); name; name = root.EnumDirectory(STG_ENUM_NEXT, 0))
    names.push(name);
check("EnumDirectory", names.sort().join(" "), "Blocks Object Picture PictureCopy Raw Source Text Typed");
checkThrows("DirectoryBeyondTheEnd", own(STG_E_INVALIDINDEX),
            "The index value does not correspond to an existing item.  Check that you are not using a value greater than the number of elements.",
            function () { root.Directory(names.length + 1, 0); });
var loose = new ActiveXObject("kStorage.kStorage.1");
checkThrows("InvalidObjectError", own(STG_E_OBJECTNOTVALID),
            "This object is not valid.  An instance can only be created from other objects in the kvStg component.",
            function () { loose.CreateStream("x", mode); });
root.Commit(STG_DEFAULT);
root = null;
finish();
