' A VBScript client of the stream object: every transfer member, each written
' and read back here (typed values, raw values, text fields, blocks and
' records through lent addresses), with the
' positioning, sizing and the component's own errors. Writes streams.stg;
' expected/streams.stg.txt holds the bytes the Linux build and olefile must
' read in it.
'
' What a script cannot do here: receive GetString's text (an [in, out] BSTR*:
' the engines pass variables as VARIANT references, which the platform's
' dispatch does not turn into a BSTR*), so GetString is called with its
' argument by value and checked by where it leaves the seek pointer, and the
' fields' bytes are read with Get. A script owns no memory with an address:
' blocks and records move through the blocks the stream object lends
' (GetBlock).
Option Explicit
' Errors stop the script (and the runner fails it, missing the closing line)
' except where a check expects one: there "On Error Resume Next" catches it
' and the check reads Err.

Dim kv, root, st, mode, v, i
Set kv = CreateObject("kvStorage.kvStorage.1")
mode = STG_READWRITE + STG_SHARE_EXCLUSIVE
Set root = kv.CreateStorageFile(WorkFile("streams.stg"), mode + STG_CREATE)
CheckNoError "CreateStorageFile"

' Text of the given bytes (each below 0x80, where every ANSI code page is
' ASCII, or a value given by Chr).
Function U16(n)
    U16 = Chr(n And &HFF) & Chr((n \ &H100) And &HFF)
End Function
Function U32(n)
    U32 = U16(n And &HFFFF&) & U16((n \ &H10000) And &HFFFF&)
End Function

' Reads count bytes at the position as text.
Function ReadText(stream, position, count)
    Dim text
    text = Space(count)
    stream.Get position, text
    ReadText = text
End Function

' ---- Typed values: each script type stored with its tag and read back.
Set st = root.CreateStream("Typed", mode)
Dim values
values = Array(CInt(-2), CLng(70000), CSng(1.5), CDbl(-0.25), CCur(12.3456), #2025-12-24 08:30:00#, _
               "text", True, CByte(200), Null)
For i = 0 To UBound(values)
    st.VariantPut -1, values(i)
Next
CheckNoError "VariantPutOfEveryScriptType"
st.VariantPut -1, Array(CInt(1), "two", Array(CDbl(3)))
CheckNoError "VariantPutOfANestedArray"
st.VariantPut -1, Empty
Check "SizeOfTheTypedRecords", st.GetSize(), CLng(110)
Check "SeekToTheStart", st.Seek(0, STG_STREAM_SEEK_SET), CLng(0)
For i = 0 To UBound(values)
    v = Empty
    st.VariantGet -1, v
    Check "VariantGet" & TypeName(values(i)), v, values(i)
Next
v = Empty
st.VariantGet -1, v
CheckNoError "VariantGetOfANestedArray"
CheckTrue "NestedArrayBounds", IsArray(v), Show(v)
If IsArray(v) Then
    Check "NestedArrayBounds", UBound(v), CLng(2)
    Check "NestedArrayFirst", v(0), CInt(1)
    Check "NestedArraySecond", v(1), "two"
    Check "NestedArrayInner", v(2)(0), CDbl(3)
End If
v = 5
st.VariantGet -1, v
Check "EmptyReadsBackAsNull", IsNull(v), True
Check "EOFAfterTheLastRecord", st.EOF, CLng(1)
v = "untouched"
st.VariantGet -1, v
CheckNoError "VariantGetAtTheEndIsNoError"
Check "VariantGetAtTheEndLeavesTheValue", v, "untouched"
Dim dictionary
Set dictionary = CreateObject("Scripting.Dictionary")
On Error Resume Next
st.VariantPut -1, dictionary
CheckOwnError "VariantPutOfAnObject", STG_E_INVALIDTYPE, "kStream.kStream.1", _
    "This variant type is not supported for read or writing."
On Error GoTo 0
Check "NothingWrittenForAnObject", st.GetSize(), CLng(110)
Set st = Nothing

' ---- Raw values: bare bytes, the reader's variable giving the layout.
' Script arrays hold VARIANTs, which have no raw form; typed arrays reach a
' script from typed records, so two records are stored as bytes first and
' read with VariantGet: a Long array (7, 8, 9) and a String array from 1
' ("ab", "", "c").
Set st = root.CreateStream("Arrays", mode)
st.Put 0, U16(&H2003) & U16(1) & U32(3) & U32(0) & U32(7) & U32(8) & U32(9) & _
          U16(&H2008) & U16(1) & U32(3) & U32(1) & U16(2) & "ab" & U16(0) & U16(1) & "c"
Dim longs, texts
st.Seek 0, STG_STREAM_SEEK_SET
st.VariantGet -1, longs
st.VariantGet -1, texts
CheckNoError "VariantGetOfTypedArrays"
' (Wine's VBScript takes no bounds and no elements of arrays that do not
' hold VARIANTs, and TypeName calls them "Variant()": the checks look at
' VarType, and at the elements where the engine can; the Linux side reads
' the bytes that Put stores from them.)
Check "LongArrayType", VarType(longs), vbArray + vbLong
Check "StringArrayType", VarType(texts), vbArray + vbString
Dim seen
On Error Resume Next
seen = Empty
seen = LBound(longs) & " " & longs(0) & " " & longs(1) & " " & longs(2)
Check "ElementsOfALongArray", seen, "0 7 8 9"
seen = Empty
seen = LBound(texts) & " " & texts(1) & "|" & texts(2) & "|" & texts(3)
Check "ElementsOfAStringArray", seen, "1 ab||c"
On Error GoTo 0
Set st = Nothing

Set st = root.CreateStream("Raw", mode)
st.Put -1, CLng(1)
st.Put -1, CInt(-1)
st.Put -1, CDbl(0.5)
st.Put -1, "abc"
st.Put -1, longs
st.Put -1, texts
CheckNoError "PutOfScalarsATextAndTypedArrays"
Check "SizeOfTheRawValues", st.GetSize(), CLng(38)
' Other bytes to read the arrays from: the longs 1, 2, 3 and the strings
' "xy", "", "z".
st.Put -1, U32(1) & U32(2) & U32(3) & U16(2) & "xy" & U16(0) & U16(1) & "z"
Dim n, k, d, s3
n = CLng(0) : k = CInt(0) : d = CDbl(0) : s3 = Space(3)
st.Get 0, n
st.Get -1, k
st.Get -1, d
st.Get -1, s3
CheckNoError "GetIntoEachVariable"
Check "GetLong", n, CLng(1)
Check "GetInteger", k, CInt(-1)
Check "GetDouble", d, CDbl(0.5)
Check "GetText", s3, "abc"
st.Get 38, longs
st.Get -1, texts
CheckNoError "GetIntoTypedArrays"
On Error Resume Next
seen = Empty
seen = longs(0) & " " & longs(1) & " " & longs(2)
Check "GetLongArray", seen, "1 2 3"
seen = Empty
seen = texts(1) & "|" & texts(2) & "|" & texts(3)
Check "GetStringArray", seen, "xy||z"
On Error GoTo 0
Check "EOFAfterTheArrays", st.EOF, CLng(1)
On Error Resume Next
st.Put -1, Array(1, 2)
CheckOwnError "PutOfAVariantArray", STG_E_INVALIDTYPE, "kStream.kStream.1", _
    "This variant type is not supported for read or writing."
On Error GoTo 0
Set st = Nothing

' ---- Text fields: marks by type, comma or CR LF after each.
Set st = root.CreateStream("Text", mode)
st.PutString "42", 3, True
st.PutString "Smith", 8, True
st.PutString "2025-12-24", 7, True
st.PutString "ignored", 1, True
st.PutString "True", 11, False
st.PutString "", 0, True
CheckNoError "PutStringOfEachKind"
Check "TextFieldsAsStored", ReadText(st, 0, 40), "42,""Smith"",#2025-12-24#,#NULL#,#TRUE#" & vbCrLf & ","
On Error Resume Next
st.PutString "x", 9, True
CheckOwnError "PutStringOfAnUnknownType", STG_E_INVALIDTYPE, "kStream.kStream.1", _
    "This variant type is not supported for read or writing."
On Error GoTo 0
Dim field, ends
field = ""
st.Seek 0, STG_STREAM_SEEK_SET
ends = ""
For i = 1 To 6
    st.GetString (field)
    ends = ends & " " & st.Seek(0, STG_STREAM_SEEK_CUR)
Next
CheckNoError "GetStringFieldByField"
Check "GetStringEndsOfTheFields", ends, " 3 11 24 31 39 40"
Check "EOFAfterTheLastField", st.EOF, CLng(1)
Set st = Nothing

' ---- Blocks and records through the addresses the stream object lends.
Dim src, blocks, address, record
Set src = root.CreateStream("Source", mode)
src.Put 0, "ABCDEFGHIJ"
address = src.GetBlock(0, 10)
CheckTrue "GetBlockLendsAnAddress", address <> 0, "address 0"
Set blocks = root.CreateStream("Blocks", mode)
blocks.PutBlock -1, 10, address
blocks.PutBlock -1, 10, address
CheckNoError "PutBlockTwiceWritesOneAfterTheOther"
blocks.PutRecord 3, 5, address
CheckNoError "PutRecord"
Check "BlocksAndRecord", ReadText(blocks, 0, 20), "ABCDEFGHIJABCDEABCDE"
record = src.GetBlock(0, 5)
blocks.GetRecord 1, 5, record
CheckNoError "GetRecordIntoALentBlock"
src.PutBlock 10, 5, record
Check "RecordCopiedBack", ReadText(src, 0, 15), "ABCDEFGHIJFGHIJ"
record = src.GetBlock(15, 4)
src.PutBlock 15, 4, record
Check "GetBlockPastTheEndIsZeros", ReadText(src, 15, 4), String(4, Chr(0))
Check "SeekFromTheEnd", blocks.Seek(-5, STG_STREAM_SEEK_END), CLng(15)
Check "EOFInTheMiddle", blocks.EOF, CLng(0)
blocks.SetSize 25
Check "SetSize", blocks.GetSize(), CLng(25)
blocks.Flush STG_DEFAULT
CheckNoError "Flush"
Check "StreamName", blocks.Name, "Blocks"
blocks.Name = "a label"
Check "NameIsALabel", blocks.Name, "a label"
Check "StreamIsValid", blocks.IsValid, CLng(1)
Check "StreamMode", blocks.GetMode(), CLng(mode)
Set blocks = Nothing
Set src = Nothing
Dim loose
Set loose = CreateObject("kStream.kStream.1")
Check "AStreamMadeDirectlyIsNotValid", loose.IsValid, CLng(0)
Set loose = Nothing

' ---- Pictures and persisted objects come back as IUnknown references, which
' Wine's VBScript cannot call (it does not ask them for IDispatch): values.js
' stores and loads them; here only the one call that shows it.
Dim font, loaded
Set font = CreateObject("StdFont")
font.Size = 20
Set st = root.CreateStream("Object", mode)
st.PutObject font
st.Seek 0, STG_STREAM_SEEK_SET
Set loaded = st.GetObject()
On Error Resume Next
v = Empty
v = loaded.Size
Check "CallAnObjectReturnedAsIUnknown", v, font.Size
On Error GoTo 0
Set loaded = Nothing
Set st = Nothing

root.Commit STG_DEFAULT
CheckNoError "Commit"
Set root = Nothing
Finish
