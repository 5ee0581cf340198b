// What every JScript client shares: checks that print one line each, the
// checks the platform is known to answer differently (KVSTG_APART, names
// separated by spaces: reported as "differs", not failed), the folder the
// script writes its files in (KVSTG_SCRIPT_WORK) and the closing line that
// tells the runner the script ran to its end. A script that stops early
// (an uncaught exception) prints no closing line, and the runner fails it.
var g_checks = 0, g_failed = 0, g_differ = 0;
var g_shell = new ActiveXObject("WScript.Shell");
// (Wine's ExpandEnvironmentStrings keeps the terminating NUL in its result;
// the process environment answers without it.)
var g_environment = g_shell.Environment("PROCESS");
var g_apart = " " + g_environment.Item("KVSTG_APART") + " ";
var g_work = g_environment.Item("KVSTG_SCRIPT_WORK");
if (g_work == "") g_work = g_shell.CurrentDirectory;
if (g_work.charAt(g_work.length - 1) != "\\") g_work += "\\";

function workFile(name) { return g_work + name; }

function hex32(n) { return "0x" + (n >>> 0).toString(16).toUpperCase(); }

function show(value) {
    if (value === null) return "null";
    if (value === undefined) return "undefined";
    if (typeof value == "string") return "string \"" + value + "\"";
    return typeof value + " " + value;
}

function report(name, passed, detail) {
    g_checks++;
    if (g_apart.indexOf(" " + name + " ") >= 0) {
        if (passed) {
            WScript.Echo("note    " + name + " passes now: drop it from windows/wine-differences.txt");
        } else {
            g_differ++;
            WScript.Echo("differs " + name + ": " + detail);
        }
    } else if (passed) {
        WScript.Echo("ok      " + name);
    } else {
        g_failed++;
        WScript.Echo("FAILED  " + name + ": " + detail);
    }
}

// Passes when actual and expected are the same value of the same type.
function check(name, actual, expected) {
    report(name, actual === expected, "got " + show(actual) + ", expected " + show(expected));
}

// Runs fn, which must throw exactly this error number with this description
// (any description when it is undefined).
function checkThrows(name, number, description, fn) {
    try {
        fn();
    } catch (e) {
        report(name, (e.number >>> 0) == (number >>> 0) && (description === undefined || e.description == description),
               "got error " + hex32(e.number) + " \"" + e.description + "\", expected " + hex32(number) +
               (description === undefined ? "" : " \"" + description + "\""));
        return;
    }
    report(name, false, "no error, expected " + hex32(number));
}

// Runs fn, which must not throw; its result goes to check when expected is
// given.
function checkCall(name, fn, expected) {
    var result;
    try {
        result = fn();
    } catch (e) {
        report(name, false, "error " + hex32(e.number) + " \"" + e.description + "\"");
        return undefined;
    }
    if (arguments.length > 2) check(name, result, expected); else report(name, true, "");
    return result;
}

// An exception that no check caught ends the script as a failure.
function uncaught(e) {
    report("UncaughtError", false, "error " + hex32(e.number) + " \"" + e.description + "\"");
    finish();
}

// The closing line; the exit status is 1 when a check failed.
function finish() {
    WScript.Echo("done: " + g_checks + " checks, " + g_failed + " failed, " + g_differ + " differ");
    WScript.Quit(g_failed > 0 ? 1 : 0);
}
