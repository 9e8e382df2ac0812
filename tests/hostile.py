"""Hostile names and paths, shared by every test that feeds untrusted names to the file system.

Each entry is a text that must never let a write land outside the folder it is
meant for: archive entry names, repository paths, skill names and registry slugs.
"""

TRAVERSAL = [
    "..",
    "../x",
    "a/../../x",
    "../../etc/passwd",
    "/abs",
    "/etc/x",
    "C:\\x",
    "C:/x",
    "a\\..\\x",
    "..\\..\\x",
    "",
    ".",
    "./.",
    "a/./../..",
    "nul\x00byte",
    "x" * 4096,
    "a/" * 300 + "b",
]

TRAVERSAL_IDS = [
    "dotdot",
    "dotdot-x",
    "inner-dotdot",
    "deep-dotdot",
    "absolute",
    "absolute-etc",
    "drive-backslash",
    "drive-slash",
    "backslash-dotdot",
    "backslash-deep",
    "empty",
    "dot",
    "dot-dot-slash",
    "mixed-dots",
    "nul",
    "very-long",
    "very-deep",
]

assert len(TRAVERSAL) == len(TRAVERSAL_IDS)
