// kvstg mkdir, rm and mv: changing the tree of a compound file. Every
// command works in one transaction of the file, committed at its end.
#include <algorithm>

#include "commands.h"
#include "names.h"
#include "session.h"

namespace kvstg {

namespace {

constexpr LONG kChildWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

Path Parent(const Path& path) { return Path(path.begin(), path.end() - 1); }

Path ElementPath(const std::string& text, const char* operation) {
    Path path = SplitPath(text);
    if (path.empty()) throw Failure(operation, "'" + text + "' names the root, not an element");
    return path;
}

// Whether two names are one name to a compound file (letter case aside).
bool SameName(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The format's case folding of the units this tool compares: ASCII and Latin-1 letters.
        auto fold = [](char16_t c) -> char16_t {
            if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return char16_t(c - 0x20);
            return c;
        };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// How the element that `name` finds in `storage` is spelt there ("" when none).
std::u16string SpellingIn(IkStorage* storage, const std::u16string& name) {
    SHORT type = 0;
    KvBstr element;
    for (HRESULT hr = storage->EnumDirectory(KVSTG_STG_ENUM_START, &type, element.out()); hr == S_OK;
         hr = storage->EnumDirectory(KVSTG_STG_ENUM_NEXT, &type, element.out())) {
        std::u16string spelt = Wide(element.get());
        if (SameName(spelt, name)) return spelt;
    }
    return std::u16string();
}

bool IsEmptyStorage(IkStorage* storage) {
    SHORT type = 0;
    KvBstr name;
    return storage->EnumDirectory(KVSTG_STG_ENUM_START, &type, name.out()) == S_FALSE;
}

}  // namespace

int RunMkdir(const Args& args) {
    Parsed p = Parse("mkdir", args, {"-p"}, 2, 2);
    Path path = ElementPath(p.operands[1], "mkdir");
    bool parents = p.has("-p");
    Session session;
    OpenedStorage root = session.OpenFile(p.operands[0], Access::Write, true);
    OpenedStorage parent = session.OpenStorage(root, Parent(path), Access::Write, parents);
    SHORT existing = session.TypeOf(parent.get(), path.back());
    if (existing == STGTY_STORAGE && parents) return 0;
    if (existing != 0) throw Failure("mkdir", PrintPath(path) + " already exists", STG_E_FILEALREADYEXISTS);
    KvComPtr<IkStorage> created;
    KvBstr name = Text(path.back());
    Check(parent->CreateStorage(name.get(), kChildWrite, created.out()), "mkdir " + PrintPath(path));
    created.reset();
    parent.reset();
    session.Commit(root.get(), p.operands[0]);
    return 0;
}

int RunRm(const Args& args) {
    Parsed p = Parse("rm", args, {"-r"}, 2, 2);
    Path path = ElementPath(p.operands[1], "rm");
    Session session;
    OpenedStorage root = session.OpenFile(p.operands[0], Access::Write);
    OpenedStorage parent = session.OpenStorage(root, Parent(path), Access::Write);
    SHORT type = session.TypeOf(parent.get(), path.back());
    if (type == 0) throw Failure("rm " + PrintPath(path), MessageFor(STG_E_FILENOTFOUND), STG_E_FILENOTFOUND);
    if (type == STGTY_STORAGE && !p.has("-r")) {
        bool empty = IsEmptyStorage(session.OpenStorage(parent, {path.back()}, Access::Read).get());
        if (!empty) throw Failure("rm", PrintPath(path) + " is a storage that is not empty (use rm -r)");
    }
    KvBstr name = Text(path.back());
    Check(parent->DestroyElement(name.get()), "rm " + PrintPath(path));
    parent.reset();
    session.Commit(root.get(), p.operands[0]);
    return 0;
}

int RunMv(const Args& args) {
    Parsed p = Parse("mv", args, {}, 3, 3);
    Path from = ElementPath(p.operands[1], "mv");
    Path to = ElementPath(p.operands[2], "mv");
    Session session;
    OpenedStorage root = session.OpenFile(p.operands[0], Access::Write);
    // NEWPATH naming an existing storage means into it, keeping the name.
    Path destParent = Parent(to);
    std::u16string newName = to.back();
    const bool respelt = Parent(from) == destParent && SameName(from.back(), to.back());
    if (!respelt &&
        session.TypeOf(session.OpenStorage(root, destParent, Access::Write).get(), to.back()) == STGTY_STORAGE) {
        destParent = to;
        newName = from.back();
    }
    if (destParent.size() >= from.size() && std::equal(from.begin(), from.end(), destParent.begin())) {
        throw Failure("mv " + PrintPath(from), "a storage cannot move into itself");
    }
    // Both parents are opened below their common ancestor, which is opened
    // once: a storage can be open only once at a time.
    Path fromParent = Parent(from);
    size_t common = 0;
    while (common < fromParent.size() && common < destParent.size() && fromParent[common] == destParent[common]) {
        ++common;
    }
    OpenedStorage ancestor =
        session.OpenStorage(root, Path(fromParent.begin(), fromParent.begin() + common), Access::Write);
    OpenedStorage source =
        session.OpenStorage(ancestor, Path(fromParent.begin() + common, fromParent.end()), Access::Write);
    if (session.TypeOf(source.get(), from.back()) == 0) {
        throw Failure("mv " + PrintPath(from), MessageFor(STG_E_FILENOTFOUND), STG_E_FILENOTFOUND);
    }
    OpenedStorage dest =
        session.OpenStorage(ancestor, Path(destParent.begin() + common, destParent.end()), Access::Write);
    Path target = destParent;
    target.push_back(newName);
    // The platform would refuse too, but with a code that says less. Names
    // are the same whatever their letter case: renaming an element to
    // another spelling of its own name is a rename, and a clash of spellings
    // is said so.
    if (session.TypeOf(dest.get(), newName) != 0) {
        std::u16string existing = SpellingIn(dest.get(), newName);
        bool self = fromParent == destParent && SameName(existing, from.back());
        if (!self || existing == newName) {
            std::string clash = existing == newName || existing.empty()
                                    ? std::string()
                                    : " as " + PrintName(existing) +
                                          " (names that differ only in letter case are the same name)";
            throw Failure("mv " + PrintPath(from), PrintPath(target) + " already exists" + clash,
                          STG_E_FILEALREADYEXISTS);
        }
    }
    KvBstr oldText = Text(from.back()), newText = Text(newName);
    if (fromParent == destParent) {
        Check(source->RenameElement(oldText.get(), newText.get()), "mv " + PrintPath(from));
    } else {
        Check(source->MoveElementTo(oldText.get(), newText.get(), dest.get(), KVSTG_STG_MOVE_MOVE),
              "mv " + PrintPath(from));
    }
    dest.reset();
    source.reset();
    ancestor.reset();
    session.Commit(root.get(), p.operands[0]);
    return 0;
}

}  // namespace kvstg
