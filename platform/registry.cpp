// CRegistry and its persistent store: keys and string values kept in one text file,
// rewritten atomically under a lock for every change.
#include "platform/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/registry_paths.h"

namespace {

// Stores registry keys and string values in a text file that is read afresh for each operation.
// CRegistry and the free query functions pass a small action to withStore, which takes the locks,
// loads the file, runs the action and, for changes, writes the whole store back. A CRegistry
// object therefore holds just a root, a path and an open flag, and WriteValue, ReadValue and
// DeleteValue need a successful MoveTo first.
constexpr const char* kHeaderLine = "tvcore registry 1";

struct Value {
    std::string name;
    std::string data;
};
// Keys form a flat list, each with its full path; a parent is simply another entry with a shorter
// path.
struct Key {
    std::string root;
    std::string path;
    std::vector<Value> values;
};
struct Store {
    std::vector<Key> keys;
};

// Paths and names match without regard to case, so "Software" finds "software"; the spelling first
// stored is the one kept.
bool sameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// The pointer goes stale as soon as store.keys grows, so do not hold it across a push_back.
Key* findKey(Store& store, const std::string& root, const std::string& path) {
    for (Key& k : store.keys)
        if (k.root == root && sameText(k.path, path)) return &k;
    return nullptr;
}

Value* findValue(Key& key, const std::string& name) {
    for (Value& v : key.values)
        if (sameText(v.name, name)) return &v;
    return nullptr;
}

// Tabs and line breaks separate fields and records in the file, so they must not appear raw in a
// text. A tab becomes "%09" and "50%" becomes "50%25", while bytes from 0x80 up pass unchanged.
std::string escape(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: as a negative char, a byte from 0x80 up would pass the test below
    // 0x20 and give a negative index into kHex.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F || c == '%') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

bool unescape(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two digits must follow the percent sign, so a text ending in "%0" is refused.
        if (i + 2 >= text.size()) return false;
        auto hex = [](char c) {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += char(hi * 16 + lo);
        // Skips the two digits; the loop's own step then passes the percent sign. In "a%09b", i
        // goes from 1 to 3 and then to 4, the "b".
        i += 2;
    }
    return true;
}

// Empty fields are kept, so a line with four tabs gives five fields even when the last is empty.
// This is how a value with empty data survives a reload.
std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

// Reads the store; a missing file is an empty store, an unreadable or damaged one
// is refused (so that a rewrite never drops entries it could not understand).
bool loadStore(const std::filesystem::path& file, Store& store) {
    store.keys.clear();
    std::error_code ec;
    // When exists fails with an error, the file may still be there, so the result is false rather
    // than an empty store.
    if (!std::filesystem::exists(file, ec)) return !ec;
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string line;
    if (!std::getline(in, line) || line != kHeaderLine) return false;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // Splitting comes before unescaping, so a tab decoded from "%09" stays part of its field.
        // The tag in f[0] is compared as it stands.
        std::vector<std::string> f = splitTabs(line);
        std::vector<std::string> text(f.size());
        for (size_t i = 1; i < f.size(); ++i)
            if (!unescape(f[i], text[i])) return false;
        if (f[0] == "K" && f.size() == 3) {
            // A repeated key line is ignored, so the values gathered under the first one stay.
            if (!findKey(store, text[1], text[2])) store.keys.push_back(Key{text[1], text[2], {}});
        } else if (f[0] == "V" && f.size() == 5) {
            Key* key = findKey(store, text[1], text[2]);
            // A value line must come after the line of its key, the order in which saveStore
            // writes them.
            if (!key) return false;
            // If a name occurs twice, the later line wins.
            if (Value* v = findValue(*key, text[3]))
                v->data = text[4];
            else
                key->values.push_back(Value{text[3], text[4]});
        } else {
            return false;
        }
    }
    // getline also stops on a read error; only a real end of file counts as a complete load.
    return in.eof();
}

// Writes the whole store to a temporary file and renames it over the old one, so a reader that
// opens the file sees either the old or the new contents. On failure the old file remains.
bool saveStore(const std::filesystem::path& file, const Store& store) {
    std::ostringstream out;
    out << kHeaderLine << '\n';
    for (const Key& k : store.keys) {
        out << "K\t" << escape(k.root) << '\t' << escape(k.path) << '\n';
        for (const Value& v : k.values)
            out << "V\t" << escape(k.root) << '\t' << escape(k.path) << '\t' << escape(v.name) << '\t'
                << escape(v.data) << '\n';
    }
    const std::string text = out.str();
    std::string temp = (file.parent_path() / ".registry.XXXXXX").string();
    const int fd = mkstemp(temp.data());
    if (fd < 0) return false;
    fchmod(fd, 0644);
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
        // write may accept only part of the data, so done advances by what was taken. An
        // interrupted call is retried, and a result of 0 counts as failure, which keeps the loop
        // from spinning.
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += size_t(n);
    }
    // Flushing before the rename keeps a crash from leaving the final name on unwritten data.
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok && std::rename(temp.c_str(), file.c_str()) != 0) ok = false;
    if (!ok) unlink(temp.c_str());
    return ok;
}

// The mutex is never destroyed, so static destructors can still use the registry.
std::mutex& processLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// Runs action on the store under the process and file locks. For changes the
// directory is created and the store written back when action returns true.
bool withStore(bool change, const std::function<bool(Store&)>& action) {
    std::lock_guard<std::mutex> guard(processLock());
    const std::filesystem::path dir = tvcore::registryDirectory();
    std::error_code ec;
    if (change) {
        std::filesystem::create_directories(dir, ec);
        if (ec) return false;
    } else if (!std::filesystem::is_directory(dir, ec)) {
        Store empty;
        return action(empty);
    }
    // The lock sits on a file of its own because saveStore replaces "registry" by rename, and a
    // lock on the replaced file would not hold back a process that opens the new one.
    const int lockFd = open((dir / "registry.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // A reader carries on without the lock file, for instance in a directory it cannot write to.
    if (lockFd < 0 && change) return false;
    // A change holds the exclusive lock from load to save, so that two processes cannot both start
    // from the same contents and lose one of the updates.
    if (lockFd >= 0) flock(lockFd, change ? LOCK_EX : LOCK_SH);
    Store store;
    bool ok = loadStore(dir / "registry", store) && action(store);
    if (ok && change) ok = saveStore(dir / "registry", store);
    if (lockFd >= 0) close(lockFd);  // releases the lock
    return ok;
}

}  // namespace

namespace tvcore {

// TVCORE_REGISTRY_DIR is used as given; XDG_CONFIG_HOME counts only when absolute. Otherwise the
// home directory comes from HOME, then the user database, then the current directory: HOME=/home/u
// gives /home/u/.config/tvcore.
std::filesystem::path registryDirectory() {
    if (const char* dir = std::getenv("TVCORE_REGISTRY_DIR"); dir && *dir) return dir;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        return std::filesystem::path(xdg) / "tvcore";
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        const passwd* pw = getpwuid(getuid());
        home = pw && pw->pw_dir ? pw->pw_dir : ".";
    }
    return std::filesystem::path(home) / ".config" / "tvcore";
}

std::filesystem::path registryFile() { return registryDirectory() / "registry"; }

bool registryKeyExists(HKEY root, const std::string& path) {
    const char* rootName = registryRootName(root);
    if (!rootName) return false;
    bool found = false;
    // The result of withStore is dropped, so a store that cannot be loaded looks the same as a
    // missing key.
    withStore(false, [&](Store& s) {
        found = findKey(s, rootName, path) != nullptr;
        return true;
    });
    return found;
}

// An absent value gives nullopt, while a value stored with empty data gives an empty string.
std::optional<std::string> registryValue(HKEY root, const std::string& path, const std::string& name) {
    const char* rootName = registryRootName(root);
    if (!rootName) return std::nullopt;
    std::optional<std::string> result;
    withStore(false, [&](Store& s) {
        if (Key* k = findKey(s, rootName, path))
            if (Value* v = findValue(*k, name)) result = v->data;
        return true;
    });
    return result;
}

std::map<std::string, std::string> registryValues(HKEY root, const std::string& path) {
    std::map<std::string, std::string> values;
    const char* rootName = registryRootName(root);
    if (!rootName) return values;
    withStore(false, [&](Store& s) {
        if (Key* k = findKey(s, rootName, path))
            for (const Value& v : k->values) values[v.name] = v.data;
        return true;
    });
    return values;
}

}  // namespace tvcore

CRegistry::CRegistry(HKEY root) : root_(root) {}

CRegistry::~CRegistry() { Close(); }

// No file or lock is held between calls, so closing only forgets the position.
void CRegistry::Close() {
    open_ = false;
    path_.clear();
}

// The path counts from the root, not from the current key. The object is closed first, so a failed
// move leaves it closed rather than at the old key.
BOOL CRegistry::MoveTo(LPCSTR path, BOOL create) {
    Close();
    const char* rootName = tvcore::registryRootName(root_);
    if (!rootName || !path || !tvcore::validRegistryPath(path)) return FALSE;
    const std::string target(path);
    bool ok;
    if (create) {
        ok = withStore(true, [&](Store& s) {
            // The key and every parent of it.
            for (size_t end = target.find('\\'); ; end = target.find('\\', end + 1)) {
                // For "A\B\C" the prefixes are "A", "A\B" and, once find returns npos, the whole
                // path. Keys that exist already are left with their values.
                const std::string prefix = target.substr(0, end);
                if (!findKey(s, rootName, prefix)) s.keys.push_back(Key{rootName, prefix, {}});
                if (end == std::string::npos) break;
            }
            return true;
        });
    } else {
        ok = withStore(false, [&](Store& s) { return findKey(s, rootName, target) != nullptr; });
    }
    if (!ok) return FALSE;
    path_ = target;
    open_ = true;
    return TRUE;
}

BOOL CRegistry::WriteValue(LPCSTR name, LPCSTR data) {
    if (!open_ || !name || !data) return FALSE;
    const char* rootName = tvcore::registryRootName(root_);
    return withStore(true, [&](Store& s) {
        // The key is looked up again because each call loads a fresh store, which another process
        // may have changed since MoveTo.
        Key* k = findKey(s, rootName, path_);
        if (!k) return false;  // removed meanwhile
        if (Value* v = findValue(*k, name))
            v->data = data;
        else
            k->values.push_back(Value{name, data});
        return true;
    }) ? TRUE : FALSE;
}

BOOL CRegistry::ReadValue(LPCSTR name, CString& data) const {
    if (!open_ || !name) return FALSE;
    const std::optional<std::string> value = tvcore::registryValue(root_, path_, name);
    // On failure data keeps its former contents.
    if (!value) return FALSE;
    data = CString(*value);
    return TRUE;
}

BOOL CRegistry::DeleteValue(LPCSTR name) {
    if (!open_ || !name) return FALSE;
    const char* rootName = tvcore::registryRootName(root_);
    return withStore(true, [&](Store& s) {
        Key* k = findKey(s, rootName, path_);
        if (!k) return false;
        for (auto it = k->values.begin(); it != k->values.end(); ++it)
            if (sameText(it->name, name)) {
                k->values.erase(it);
                // Returning at once matters, because erase invalidates the iterator.
                return true;
            }
        // An absent name gives FALSE, and the file is not rewritten.
        return false;
    }) ? TRUE : FALSE;
}
