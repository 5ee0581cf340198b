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
    if (session.TypeOf(session.OpenStorage(root, destParent, Access::Write).get(), to.back()) == STGTY_STORAGE) {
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
    // The platform would refuse too, but with a code that says less.
    if (session.TypeOf(dest.get(), newName) != 0) {
        throw Failure("mv " + PrintPath(from), PrintPath(target) + " already exists", STG_E_FILEALREADYEXISTS);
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
