' What every VBScript client shares: checks that print one line each, the
' checks the platform is known to answer differently (KVSTG_APART, names
' separated by spaces: reported as "differs", not failed), the folder the
' script writes its files in (KVSTG_SCRIPT_WORK) and the closing line that
' tells the runner the script ran to its end. A script that stops early
' prints no closing line, and the runner fails it.
Option Explicit

Dim g_nChecks, g_nFailed, g_nDiffer, g_sApart, g_sWork, g_Shell
g_nChecks = 0 : g_nFailed = 0 : g_nDiffer = 0
Set g_Shell = CreateObject("WScript.Shell")
' (Wine's ExpandEnvironmentStrings keeps the terminating NUL in its result;
' the process environment answers without it.)
g_sApart = " " & g_Shell.Environment("PROCESS")("KVSTG_APART") & " "
g_sWork = g_Shell.Environment("PROCESS")("KVSTG_SCRIPT_WORK")
If g_sWork = "" Then g_sWork = g_Shell.CurrentDirectory
If Right(g_sWork, 1) <> "\" Then g_sWork = g_sWork & "\"

' The full name of a file in the script's folder.
Function WorkFile(name)
    WorkFile = g_sWork & name
End Function

Function IsApart(name)
    IsApart = InStr(g_sApart, " " & name & " ") > 0
End Function

' A value as the detail of a failed check shows it: its type and its text.
Function Show(value)
    If IsObject(value) Then
        If value Is Nothing Then Show = "Nothing" Else Show = TypeName(value) & " object"
    ElseIf IsNull(value) Then
        Show = "Null"
    ElseIf IsArray(value) Then
        Show = "array(" & LBound(value) & " to " & UBound(value) & ")"
    ElseIf VarType(value) = vbString Then
        Show = "String """ & value & """"
    Else
        Show = TypeName(value) & " " & CStr(value)
    End If
End Function

' Reports one check. A statement whose expression raised an error is skipped
' under On Error Resume Next, and a check among them would vanish: an error
' that no CheckError took up fails the next check instead (CheckOwnError,
' CheckFailed and CheckNoError take up the error of the call before them).
Sub Report(name, passed, detail)
    If Err.Number <> 0 Then
        detail = "error " & ErrorText(Err.Number, Err.Description, Err.Source) & _
                 " was raised before this check (by what it checks or by an earlier statement)"
        passed = False
        Err.Clear
    End If
    g_nChecks = g_nChecks + 1
    If IsApart(name) Then
        If passed Then
            WScript.Echo "note    " & name & " passes now: drop it from windows/wine-differences.txt"
        Else
            g_nDiffer = g_nDiffer + 1
            WScript.Echo "differs " & name & ": " & detail
        End If
    ElseIf passed Then
        WScript.Echo "ok      " & name
    Else
        g_nFailed = g_nFailed + 1
        WScript.Echo "FAILED  " & name & ": " & detail
    End If
End Sub

Function ErrorText(number, description, source)
    ErrorText = number & " (0x" & Hex(number) & ") """ & description & """ from " & source
End Function

' Passes when actual equals expected in value and in VBScript type.
Sub Check(name, actual, expected)
    Dim same
    same = False
    If IsObject(actual) Or IsObject(expected) Or IsArray(actual) Or IsArray(expected) Then
        same = False
    ElseIf IsNull(actual) Or IsNull(expected) Then
        same = IsNull(actual) And IsNull(expected)
    ElseIf VarType(actual) = VarType(expected) Then
        same = (actual = expected)
    End If
    Report name, same, "got " & Show(actual) & ", expected " & Show(expected)
End Sub

Sub CheckTrue(name, condition, detail)
    Report name, CBool(condition), detail
End Sub

' Passes when the last call raised the component's own error number (31001,
' ...) as 0x80040000 + number, with this message and this source; clears it.
Sub CheckOwnError(name, number, source, description)
    Dim got, gotNumber, gotDescription, gotSource
    gotNumber = Err.Number : gotDescription = Err.Description : gotSource = Err.Source
    Err.Clear
    Report name, gotNumber = &H80040000 + number And gotDescription = description And gotSource = source, _
           "got error " & ErrorText(gotNumber, gotDescription, gotSource) & ", expected " & _
           ErrorText(&H80040000 + number, description, source)
End Sub

' Passes when the last call raised an error (the platform's failures reach a
' script as the script engine maps them); clears it.
Sub CheckFailed(name)
    Dim gotNumber
    gotNumber = Err.Number
    Err.Clear
    Report name, gotNumber <> 0, "no error"
End Sub

' Passes when the last call raised no error; clears the error.
Sub CheckNoError(name)
    Dim got, gotNumber
    gotNumber = Err.Number
    got = ErrorText(Err.Number, Err.Description, Err.Source)
    Err.Clear
    Report name, gotNumber = 0, "error " & got
End Sub

' The closing line; the exit status is 1 when a check failed.
Sub Finish()
    WScript.Echo "done: " & g_nChecks & " checks, " & g_nFailed & " failed, " & g_nDiffer & " differ"
    If g_nFailed > 0 Then WScript.Quit 1
    WScript.Quit 0
End Sub
