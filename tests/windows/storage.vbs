' A VBScript client of the factory and the storage object: compound files on
' disk and in memory blocks, storages by path, the elements' operations, both
' listings, and the component's own errors as a script sees them (number,
' message, source). Writes storage.stg; expected/storage.stg.txt is what the
' Linux build and olefile must find in it.
'
' What a script cannot do here: receive an [in, out] argument that is not a
' VARIANT (the Type of Directory and EnumDirectory): the script engines pass
' variables by reference as VARIANTs, which the platform's dispatch does not
' turn into a short*, so the listings pass Type by value and the types of the
' names are checked by opening them (and by the Linux side). Memory addresses
' (SetClass, GetClass) are those of blocks the stream object lends (GetBlock).
Option Explicit
' Errors stop the script (and the runner fails it, missing the closing line)
' except where a check expects one: there "On Error Resume Next" catches it
' and the check reads Err.

Dim kv, file, mode, root, reports, year, data, st, name, names, i, t

' The factory, by the version-independent ProgID as scripts name it.
On Error Resume Next
Set kv = CreateObject("kvStorage.kvStorage")
CheckNoError "CreateObjectByVersionIndependentProgId"
On Error GoTo 0
If Not IsObject(kv) Then Set kv = CreateObject("kvStorage.kvStorage.1")
Check "FactoryType", TypeName(kv), "IkvStorage"

' ---- A file: create, build a tree, commit, close, open again.
file = WorkFile("storage.stg")
mode = STG_READWRITE + STG_SHARE_EXCLUSIVE
Set root = kv.CreateStorageFile(file, mode + STG_CREATE)
CheckNoError "CreateStorageFile"
Check "RootIsValid", root.IsValid(), CLng(1)
Check "RootIsNamedByItsFile", root.Name, file

Set reports = root.CreateStorage("Reports", mode)
CheckNoError "CreateStorage"
Check "SubStorageName", reports.Name, "Reports"
Set year = reports.CreateStorage("2026", mode)
Set st = year.CreateStream("Q1", mode)
CheckNoError "CreateStreamTwoLevelsDown"
st.VariantPut -1, CLng(1)
st.VariantPut -1, "first quarter"
CheckNoError "WriteIntoTheDeepStream"
Set st = Nothing
Set year = Nothing

Set st = root.CreateStream("Data", mode)
st.Put -1, "0123456789"
Set st = Nothing
' A name and a text beyond ASCII: the component holds both in the ANSI code
' page (1252 here), the file holds the name in UTF-16 and the text as bytes.
' (Chr gives the code page's character; Wine's VBScript has no ChrW.)
Dim green
green = "Gr" & Chr(&HFC) & "n"
Set st = root.CreateStream(green, mode)
st.Put -1, green
Set st = Nothing
Dim scratch
Set scratch = root.CreateStorage("Scratch", mode)
scratch.CreateStream("gone", mode).Put -1, "x"
CheckNoError "WriteThroughAStreamNoVariableHolds"
' A stream lives no longer than the storage it was opened from: once the
' client lets the storage go, the platform reverts the stream.
Set st = root.CreateStorage("Released", mode).CreateStream("orphan", mode)
On Error Resume Next
st.Put -1, "x"
i = Err.Number
On Error GoTo 0
Check "StreamOfAReleasedStorageIsReverted", i, STG_E_REVERTED
Set st = Nothing
Set scratch = Nothing
root.DestroyElement "Released"
Set data = root.CreateStorage("Copy", mode)
Set data = Nothing
Set st = root.CreateStream("Old", mode)
st.Put -1, "renamed"
Set st = Nothing
root.Commit STG_DEFAULT
CheckNoError "Commit"
' An open storage keeps its element to itself: a path through it is refused
' until it is let go.
On Error Resume Next
Set year = root.OpenStorage("Reports\2026", mode)
CheckFailed "PathThroughAnOpenStorageIsRefused"
On Error GoTo 0
Set reports = Nothing

' Storages by path: relative to a storage, and from the root with a leading
' backslash, from below.
Set year = root.OpenStorage("Reports\2026", mode)
CheckNoError "OpenStorageByRelativePath"
Check "PathStorageIsNamedByItsLastElement", year.Name, "2026"
Set st = year.OpenStream("Q1", mode)
Dim v
st.VariantGet 0, v
Check "ValueReadThroughThePath", v, CLng(1)
Set st = Nothing
Set year = Nothing
Set data = root.OpenStorage("Copy", mode)
Set year = data.OpenStorage("\Reports\2026", mode)
CheckNoError "OpenStorageByPathFromTheRoot"
Check "RootPathStorageIsValid", year.IsValid(), CLng(1)
Set year = Nothing
Set data = Nothing
Set reports = root.OpenStorage("Reports", mode)
On Error Resume Next
Set year = root.OpenStorage("Reports\Missing", mode)
CheckFailed "OpenStorageOfAMissingPathFails"
On Error GoTo 0

' Elements: rename, destroy, copy a storage into a new one, class ids.
root.RenameElement "Old", "New"
CheckNoError "RenameElement"
root.DestroyElement "Scratch"
CheckNoError "DestroyElement"
On Error Resume Next
root.DestroyElement "Scratch"
CheckFailed "DestroyingAMissingElementFails"
On Error GoTo 0
Dim copy
Set copy = root.OpenStorage("Copy", mode)
reports.CopyTo copy
CheckNoError "CopyTo"
Set copy = Nothing

' A class id at a client address: the 16 bytes are written into a stream and
' lent back by GetBlock; GetClass writes into another lent block, which
' PutBlock stores again (the Linux side compares the two streams' bytes).
Dim clsStream, clsAddress, outStream, outAddress
Set clsStream = root.CreateStream("ClassId", mode)
clsStream.Put 0, Chr(&H10) & Chr(&H32) & Chr(&H54) & Chr(&H76) & Chr(&H98) & Chr(&HBA) & Chr(&HDC) & Chr(&HFE) & _
                 Chr(&H01) & Chr(&H23) & Chr(&H45) & Chr(&H67) & Chr(&H09) & Chr(&HAB) & Chr(&HCD) & Chr(&HEF)
clsAddress = clsStream.GetBlock(0, 16)
CheckTrue "GetBlockLendsAnAddress", clsAddress <> 0, "address 0"
reports.SetClass clsAddress
CheckNoError "SetClassFromAnAddress"
Set outStream = root.CreateStream("ClassIdBack", mode)
outAddress = outStream.GetBlock(0, 16)
reports.GetClass outAddress
CheckNoError "GetClassToAnAddress"
outStream.PutBlock 0, 16, outAddress
CheckNoError "PutBlockFromAnAddress"
Set clsStream = Nothing
Set outStream = Nothing

' Element times of a storage.
Dim created, modified
reports.SetElementTimes "2026", #2024-02-29 10:20:30#, #2025-03-01 11:22:32#, #2025-03-02 12:00:00#
CheckNoError "SetElementTimes"
Set year = reports.OpenStorage("2026", mode)
On Error Resume Next
created = year.GetCreationDate()
Check "CreationDateOfAStorage", created, #2024-02-29 10:20:30#
modified = year.GetLastModifyDate()
Check "LastModifyDateOfAStorage", modified, #2025-03-01 11:22:32#
Err.Clear
On Error GoTo 0
Set year = Nothing
root.Commit STG_DEFAULT
CheckNoError "CommitAfterElements"

' ---- Both listings of the root: every name once, in the same order.
names = ""
For i = 0 To 20
    name = root.Directory(i, (t))
    If Err.Number <> 0 Or name = "" Then Exit For
    names = names & "|" & name
Next
CheckNoError "DirectoryToTheEnd"
Check "DirectoryStopsAtTheEnd", i, 7
Dim listed
listed = ""
name = root.EnumDirectory(STG_ENUM_START, (t))
Do While name <> "" And Err.Number = 0
    listed = listed & "|" & name
    name = root.EnumDirectory(STG_ENUM_NEXT, (t))
Loop
CheckNoError "EnumDirectoryToTheEnd"
Check "BothListingsAgree", listed, names
Dim wanted
For Each wanted In Array("Reports", "Data", "New", "Copy", "ClassId", "ClassIdBack")
    CheckTrue "Listed" & wanted, InStr(names & "|", "|" & wanted & "|") > 0, "listing " & names
Next
CheckTrue "ListedTheNameBeyondAscii", InStr(names & "|", "|" & green & "|") > 0, "listing " & names
Set st = root.OpenStream(green, mode)
Check "TextBeyondAscii", st.GetSize(), CLng(4)
Set st = Nothing
' Directory(1) then EnumDirectory(STG_ENUM_NEXT) continues at position 2.
Dim positions
positions = Split(names, "|")
name = root.Directory(1, (t))
Check "EnumDirectoryContinuesAfterDirectory", root.EnumDirectory(STG_ENUM_NEXT, (t)), positions(3)
' A variable for Type is passed as a VARIANT reference, which dispatch does
' not take for a short*.
On Error Resume Next
name = root.Directory(0, t)
i = Err.Number
On Error GoTo 0
Check "TypeByReferenceIsATypeMismatch", i, CLng(13)
' The types, as the names open: storages as storages, streams as streams.
Dim opened
For Each wanted In Array("Copy")
    Set opened = root.OpenStorage(wanted, mode)
    CheckNoError "OpensAsStorage" & wanted
    Set opened = Nothing
Next
For Each wanted In Array("Data", "New", "ClassId")
    Set opened = root.OpenStream(wanted, mode)
    CheckNoError "OpensAsStream" & wanted
    Set opened = Nothing
Next

' The component's own errors: number, message and source.
Const IndexMessage = "The index value does not correspond to an existing item.  Check that you are not using a value greater than the number of elements."
On Error Resume Next
name = root.Directory(99, (t))
CheckOwnError "DirectoryBeyondTheEnd", STG_E_INVALIDINDEX, "kStorage.kStorage.1", IndexMessage
name = root.Directory(-1, (t))
CheckOwnError "DirectoryOfANegativeIndex", STG_E_INVALIDINDEX, "kStorage.kStorage.1", IndexMessage
Dim loose
Set loose = CreateObject("kStorage.kStorage.1")
Check "AStorageMadeDirectlyIsNotValid", loose.IsValid(), CLng(0)
Set st = loose.OpenStream("Data", mode)
CheckOwnError "InvalidObjectError", STG_E_OBJECTNOTVALID, "kStorage.kStorage.1", _
    "This object is not valid.  An instance can only be created from other objects in the kvStg component."
Dim never
never = kv.ConvertToLocalTime(#1970-01-01#)
CheckOwnError "DateOutsideTheDosRange", STG_E_OUTOFMEMORY, "kvStorage.kvStorage.1", _
    "There is not enough memory in the system available to complete the action."
On Error GoTo 0
' The runner gives the process a zone of UTC+05:30 without daylight saving.
Check "ConvertToLocalTime", kv.ConvertToLocalTime(#2025-06-30 23:50:00#), #2025-07-01 05:20:00#

Set reports = Nothing
Set root = Nothing

' ---- The file again: test it, open it, compact it.
Check "IsStorageFile", kv.IsStorageFile(file), CLng(1)
Dim fso, text
Set fso = CreateObject("Scripting.FileSystemObject")
Set text = fso.CreateTextFile(WorkFile("plain.txt"), True)
text.Write "not a compound file"
text.Close
Check "IsStorageFileOfAPlainFile", kv.IsStorageFile(WorkFile("plain.txt")), CLng(0)
CheckNoError "IsStorageFileOfAPlainFileIsNoError"
On Error Resume Next
i = kv.IsStorageFile(WorkFile("missing.stg"))
CheckFailed "IsStorageFileOfAMissingFileFails"
On Error GoTo 0
kv.CompressStorageFile file
CheckNoError "CompressStorageFile"
Set root = kv.OpenStorageFile(file, STG_READ + STG_SHARE_EXCLUSIVE)
CheckNoError "OpenStorageFile"
Set st = root.OpenStream("New", STG_READ + STG_SHARE_EXCLUSIVE)
Dim s7 : s7 = Space(7)
st.Get 0, s7
Check "StreamAfterCompressing", s7, "renamed"
Set st = Nothing
Set root = Nothing

' A transacted file: Revert drops what Commit did not keep.
Set root = kv.CreateStorageFile(WorkFile("transacted.stg"), mode + STG_CREATE + STG_TRANSACTED)
root.CreateStream("Kept", mode).Put -1, "kept"
root.Commit STG_DEFAULT
root.CreateStream("Dropped", mode).Put -1, "dropped"
root.Revert
CheckNoError "Revert"
On Error Resume Next
Set st = root.OpenStream("Dropped", mode)
CheckFailed "RevertDropsTheNewStream"
On Error GoTo 0
Set st = root.OpenStream("Kept", mode)
CheckNoError "RevertKeepsTheCommittedStream"
Set st = Nothing
Set root = Nothing

' ---- A memory block: create a storage in it, open it again, copy it out.
Dim h, memory
h = kv.AllocateMemoryHandle()
CheckNoError "AllocateMemoryHandle"
Check "IsStorageMemoryOfANewBlock", kv.IsStorageMemory(h), CLng(0)
Set memory = kv.CreateStorageMemory("block", mode + STG_CREATE, h)
CheckNoError "CreateStorageMemory"
Check "MemoryStorageName", memory.Name, "block"
Set st = memory.CreateStream("InMemory", mode)
st.VariantPut -1, "held in memory"
Set st = Nothing
Set data = memory.CreateStorage("Inner", mode)
data.CreateStream("Deep", mode).Put -1, "deep"
Set data = Nothing
memory.Commit STG_DEFAULT
CheckNoError "CommitInMemory"
Set memory = Nothing
Check "IsStorageMemory", kv.IsStorageMemory(h), CLng(1)
Set memory = kv.OpenStorageMemory("block again", mode, h)
CheckNoError "OpenStorageMemory"
Set st = memory.OpenStream("InMemory", mode)
st.VariantGet 0, v
Check "ValueReadFromMemory", v, "held in memory"
Set st = Nothing
Set root = kv.OpenStorageFile(file, mode)
Set copy = root.CreateStorage("FromMemory", mode)
memory.CopyTo copy
CheckNoError "CopyMemoryIntoTheFile"
Set copy = Nothing
root.Commit STG_DEFAULT
Set root = Nothing
Set memory = Nothing
kv.DeallocateMemoryHandle h
CheckNoError "DeallocateMemoryHandle"
Set memory = kv.OpenStorageMemory("none", mode, 0)
CheckNoError "OpenStorageMemoryOfHandleZeroIsNoError"
' (TypeName of a null object reference crashes Wine's VBScript: Is Nothing.)
CheckTrue "OpenStorageMemoryOfHandleZeroGivesNothing", memory Is Nothing, "an object"

' MoveElementTo between two storages, in a file of its own (where the
' platform cannot move, what it left is no part of storage.stg).
Set root = kv.CreateStorageFile(WorkFile("moves.stg"), mode + STG_CREATE)
root.CreateStorage "Reports", mode
Set reports = root.OpenStorage("Reports", mode)
root.CreateStream("Moving", mode).Put -1, "moved"
On Error Resume Next
root.MoveElementTo "Moving", "Moved", reports, STG_MOVE_MOVE
CheckNoError "MoveElementTo"
On Error GoTo 0
root.Commit STG_DEFAULT
Set reports = Nothing
Set root = Nothing

Finish
