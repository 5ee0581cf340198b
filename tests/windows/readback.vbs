' A VBScript client reading what the JScript clients wrote: the values of
' values.stg with VariantGet and Get (which JScript cannot read, since it
' passes every argument by value), and the Summary Information of
' properties.stg. Writes nothing.
Option Explicit
' Errors stop the script (and the runner fails it, missing the closing line)
' except where a check expects one.

Dim kv, root, st, mode, v, i, n, s, d
Set kv = CreateObject("kvStorage.kvStorage.1")
mode = STG_READ + STG_SHARE_EXCLUSIVE

Set root = kv.OpenStorageFile(WorkFile("values.stg"), mode)
Set st = root.OpenStream("Typed", mode)
Dim expected
expected = Array(CLng(7), CDbl(2.5), "JScript", True, Null, Null)
For i = 0 To UBound(expected)
    v = Empty
    st.VariantGet -1, v
    Check "TypedRecord" & i, v, expected(i)
Next
Check "EOFAfterTheRecords", st.EOF, CLng(1)
Set st = Nothing

Set st = root.OpenStream("Raw", mode)
n = CLng(0) : s = Space(3) : d = CDbl(0)
st.Get 0, n
st.Get -1, s
st.Get -1, d
Check "RawLong", n, CLng(258)
Check "RawText", s, "raw"
Check "RawDouble", d, CDbl(0.5)
Set st = Nothing

Set st = root.OpenStream("Text", mode)
s = Space(25)
st.Get 0, s
Check "TextFields", s, """JScript"",-12.5,#FALSE#" & vbCrLf
Set st = Nothing

Set st = root.OpenStream("Blocks", mode)
s = Space(16)
st.Get 0, s
Check "BlockAndRecord", s, "0123456789" & String(2, Chr(0)) & "0123"
Set st = Nothing
Set st = root.OpenStream("Source", mode)
s = Space(14)
st.Get 0, s
Check "RecordCopiedBack", s, "01234567894567"
Set st = Nothing
Set root = Nothing

' (The property sets open for reading and writing: a storage open for
' reading only refuses them.)
Set root = kv.OpenStorageFile(WorkFile("properties.stg"), STG_READWRITE + STG_SHARE_EXCLUSIVE)
Check "siOpenSummaryInfo", root.siOpenSummaryInfo(), CLng(1)
Check "siGetTitle", root.siGetTitle(), "Quarterly report"
Check "siGetAuthor", root.siGetAuthor(), "A. Writer"
Check "siGetRevNum", root.siGetRevNum(), "4"
Check "siGetTotalEditTime", root.siGetTotalEditTime(), CLng(90)
Check "siGetNumberOfWords", root.siGetNumberOfWords(), CLng(3400)
Set root = Nothing
Finish
