/*
 * Exercises the Win32 registry functions on a temporary store: the life of keys and values, error
 * codes and buffer sizes, name matching, names that look like paths, a store without write access,
 * and several processes at once. The helpers wrap the raw calls: Key closes its handle at the end
 * of its scope, setString and queryString handle null-terminated text, and subkeys enumerates
 * until the list ends. Besides the API results, some tests look at the files below the store's
 * folder, so they also depend on how the store is laid out there.
 */
#include "platform/com/winreg.h"
#include "tests/com/temp_store.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Owns one handle and closes it when the scope ends. It must not be copied, since both copies
// would close the same handle, nor should its handle be overwritten while open.
struct Key {
    HKEY handle = nullptr;
    ~Key() {
        if (handle != nullptr) RegCloseKey(handle);
    }
};

// The byte count includes the terminating null: "Both" is stored as (4 + 1) * 2 = 10 bytes.
LSTATUS setString(HKEY key, const char16_t* name, const std::u16string& value) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          DWORD((value.size() + 1) * sizeof(WCHAR)));
}

LSTATUS setDword(HKEY key, const char16_t* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

std::u16string queryString(HKEY key, const char16_t* name, LSTATUS* status = nullptr) {
    WCHAR buffer[512] = {};
    DWORD size = sizeof buffer;
    DWORD type = 0;
    const LSTATUS result = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    if (status != nullptr) *status = result;
    if (result != ERROR_SUCCESS || type != REG_SZ) return u"<none>";
    return std::u16string(buffer);
}

std::vector<std::u16string> subkeys(HKEY key) {
    std::vector<std::u16string> names;
    for (DWORD index = 0;; ++index) {
        WCHAR name[256];
        // Goes in as the room in the buffer, null included, and comes back as the name's length
        // without the null. It must therefore be set anew for each key; 256 leaves room for the
        // 255-unit names used below.
        DWORD length = 256;
        const LSTATUS status = RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(status, ERROR_SUCCESS);
        // Another error would come back at the same index or the next, so the loop ends here
        // rather than risk running forever.
        if (status != ERROR_SUCCESS) break;
        names.emplace_back(name, length);
    }
    return names;
}

using RegistryTest = TempStoreTest;

TEST_F(RegistryTest, CreateSetQueryEnumerateAndDeleteTree) {
    Key root;
    DWORD disposition = 0;
    // Creates the missing parent keys as well; disposition tells about the last key of the path.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{Test}\\InprocServer32", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &root.handle, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_EQ(setString(root.handle, nullptr, u"/opt/lib/server.so"), ERROR_SUCCESS);
    EXPECT_EQ(setString(root.handle, u"ThreadingModel", u"Both"), ERROR_SUCCESS);
    EXPECT_EQ(setDword(root.handle, u"Count", 7), ERROR_SUCCESS);
    EXPECT_EQ(setString(root.handle, u"ThreadingModel", u"Apartment"), ERROR_SUCCESS);  // replaced

    Key again;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{Test}\\InprocServer32", 0, nullptr, 0, KEY_READ, nullptr,
                              &again.handle, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(queryString(again.handle, nullptr), u"/opt/lib/server.so");
    EXPECT_EQ(queryString(again.handle, u""), u"/opt/lib/server.so");  // empty name: the default value too
    EXPECT_EQ(queryString(again.handle, u"ThreadingModel"), u"Apartment");
    DWORD count = 0, type = 0, size = sizeof count;
    EXPECT_EQ(RegQueryValueExW(again.handle, u"Count", nullptr, &type, reinterpret_cast<BYTE*>(&count), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(count, 7u);

    // Values enumerate with their names, types and data.
    std::set<std::u16string> valueNames;
    for (DWORD index = 0;; ++index) {
        WCHAR name[64];
        // Both sizes are overwritten with the actual lengths, so they are reset for each value.
        DWORD nameLength = 64, valueType = 0;
        BYTE data[256];
        DWORD dataSize = sizeof data;
        const LSTATUS status = RegEnumValueW(again.handle, index, name, &nameLength, nullptr, &valueType, data, &dataSize);
        if (status == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(status, ERROR_SUCCESS);
        valueNames.insert(std::u16string(name, nameLength));
    }
    // The default value is listed under the empty name, and ThreadingModel appears once although
    // it was set twice.
    EXPECT_EQ(valueNames, (std::set<std::u16string>{u"", u"ThreadingModel", u"Count"}));

    // HKEY_CLASSES_ROOT is the user's Software\Classes.
    Key classes;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID", 0, KEY_READ, &classes.handle), ERROR_SUCCESS);
    EXPECT_EQ(subkeys(classes.handle), std::vector<std::u16string>{u"{Test}"});

    Key other;
    ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, u"CLSID\\{Other}", &other.handle), ERROR_SUCCESS);
    // Creates the subkey Sub on the way, so {Other} cannot be deleted until Sub is gone.
    EXPECT_EQ(RegSetValueW(HKEY_CLASSES_ROOT, u"CLSID\\{Other}\\Sub", REG_SZ, u"sub default", 0), ERROR_SUCCESS);
    EXPECT_EQ(subkeys(classes.handle), (std::vector<std::u16string>{u"{Other}", u"{Test}"}));

    // A key with subkeys is not deleted by RegDeleteKeyW; RegDeleteTreeW takes it all.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"CLSID\\{Test}"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"CLSID\\{Test}"), ERROR_SUCCESS);
    EXPECT_EQ(subkeys(classes.handle), std::vector<std::u16string>{u"{Other}"});
    Key gone;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{Test}", 0, KEY_READ, &gone.handle), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(gone.handle, nullptr);
    // An open handle to a deleted key stays a handle to that key, which is gone.
    EXPECT_EQ(setString(root.handle, u"Late", u"x"), ERROR_KEY_DELETED);
    EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"CLSID\\{Test}"), ERROR_FILE_NOT_FOUND);

    // The subkey goes first, because RegDeleteKeyW refuses a key that still has one.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"CLSID\\{Other}\\Sub"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"CLSID\\{Other}"), ERROR_SUCCESS);
    EXPECT_TRUE(subkeys(classes.handle).empty());

    // Without a subkey, RegDeleteTreeW empties the key but keeps it.
    EXPECT_EQ(setString(classes.handle, u"Stays", u"no"), ERROR_ACCESS_DENIED);  // opened for reading only
    Key writable;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_ALL_ACCESS, &writable.handle), ERROR_SUCCESS);
    Key deep;
    // Three levels in one call give the tree deletion something nested to remove.
    ASSERT_EQ(RegCreateKeyW(writable.handle, u"A\\B\\C", &deep.handle), ERROR_SUCCESS);
    EXPECT_EQ(setString(writable.handle, u"V", u"v"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeW(writable.handle, nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(subkeys(writable.handle).empty());
    LSTATUS status = ERROR_SUCCESS;
    queryString(writable.handle, u"V", &status);
    EXPECT_EQ(status, ERROR_FILE_NOT_FOUND);
    Key still;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ, &still.handle), ERROR_SUCCESS);
}

TEST_F(RegistryTest, ErrorsFollowWin32) {
    Key key;
    // Each test starts with an empty store, so even CLSID does not exist yet.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ, &key.handle), ERROR_FILE_NOT_FOUND);
    WCHAR name[8];
    DWORD length = 8;
    // An empty predefined key is a valid key whose enumeration ends at once, not a missing key.
    EXPECT_EQ(RegEnumKeyExW(HKEY_CLASSES_ROOT, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, u"Software\\Test", &key.handle), ERROR_SUCCESS);

    const std::u16string text = u"twelve chars";  // 13 units with the null: 26 bytes
    ASSERT_EQ(setString(key.handle, u"Text", text), ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    // A null buffer asks for the size alone and succeeds.
    EXPECT_EQ(RegQueryValueExW(key.handle, u"Text", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 26u);
    EXPECT_EQ(type, REG_SZ);
    BYTE small[10];
    size = sizeof small;
    // 10 bytes are too few for 26; the call fails but still reports the size needed, so a caller
    // can allocate and try again.
    EXPECT_EQ(RegQueryValueExW(key.handle, u"Text", nullptr, &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 26u);
    EXPECT_EQ(RegQueryValueExW(key.handle, u"Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // A data buffer without a size is refused, since the function could not know how much fits.
    EXPECT_EQ(RegQueryValueExW(key.handle, u"Text", nullptr, &type, small, nullptr), ERROR_INVALID_PARAMETER);

    // Key and value names that do not fit the caller's buffer.
    HKEY child = nullptr;
    ASSERT_EQ(RegCreateKeyW(key.handle, u"ALongerName", &child), ERROR_SUCCESS);
    RegCloseKey(child);
    length = 5;
    EXPECT_EQ(RegEnumKeyExW(key.handle, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    // When the name does not fit, the length is the room needed: 11 characters and the null make
    // 12.
    EXPECT_EQ(length, 12u);
    length = 5;
    DWORD dataSize = 0;
    EXPECT_EQ(RegEnumValueW(key.handle, 0, name, &length, nullptr, &type, nullptr, &dataSize), ERROR_SUCCESS);  // "Text" fits
    // On success the length leaves out the null: 4 for "Text", which just fits the 5 units
    // offered.
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(dataSize, 26u);
    length = 8;
    // Now the name fits and the data does not, so the failure must come from the data size.
    dataSize = 4;
    EXPECT_EQ(RegEnumValueW(key.handle, 0, name, &length, nullptr, &type, small, &dataSize), ERROR_MORE_DATA);
    EXPECT_EQ(dataSize, 26u);
    // The key has one value; its subkey does not count in the enumeration of values.
    EXPECT_EQ(RegEnumValueW(key.handle, 1, name, &length, nullptr, &type, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

    EXPECT_EQ(RegDeleteValueW(key.handle, u"Missing"), ERROR_FILE_NOT_FOUND);
    // Removes the value stored as "Text", since names match without regard to case.
    EXPECT_EQ(RegDeleteValueW(key.handle, u"TEXT"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(key.handle, u"Missing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteTreeW(key.handle, u"Missing"), ERROR_FILE_NOT_FOUND);

    HKEY bad = nullptr;
    // Empty parts in a path are refused, whether they come from a leading or a doubled backslash.
    EXPECT_EQ(RegOpenKeyExW(key.handle, u"\\Leading", 0, KEY_READ, &bad), ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegCreateKeyW(key.handle, u"Double\\\\Separator", &bad), ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegOpenKeyExW(nullptr, u"X", 0, KEY_READ, &bad), ERROR_INVALID_HANDLE);
    // The address of a local variable is not a handle the registry gave out, and it has to be
    // recognised as such.
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(&length)), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirSpelling) {
    Key key;
    ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, u"CLSID\\{ABCDEF}\\InprocServer32", &key.handle), ERROR_SUCCESS);
    ASSERT_EQ(setString(key.handle, u"ThreadingModel", u"Both"), ERROR_SUCCESS);
    Key lower;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"clsid\\{abcdef}\\INPROCSERVER32", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &lower.handle, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(queryString(lower.handle, u"threadingmodel"), u"Both");
    // A write under another spelling replaces the existing value instead of adding a second one,
    // as the next line confirms through the first handle.
    EXPECT_EQ(setString(lower.handle, u"THREADINGMODEL", u"Free"), ERROR_SUCCESS);
    EXPECT_EQ(queryString(key.handle, u"ThreadingModel"), u"Free");

    WCHAR name[64];
    DWORD length = 64;
    ASSERT_EQ(RegEnumValueW(key.handle, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, length), u"ThreadingModel");  // the spelling it was created with
    Key classes;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Clsid", 0, KEY_READ, &classes.handle), ERROR_SUCCESS);
    // Opening the key as {abcdef} did not change its stored spelling.
    EXPECT_EQ(subkeys(classes.handle), std::vector<std::u16string>{u"{ABCDEF}"});
    // Letters beyond ASCII fold too.
    Key accented;
    ASSERT_EQ(RegCreateKeyW(classes.handle, u"\u00C9T\u00C9", &accented.handle), ERROR_SUCCESS);
    Key folded;
    EXPECT_EQ(RegOpenKeyExW(classes.handle, u"\u00E9t\u00E9", 0, KEY_READ, &folded.handle), ERROR_SUCCESS);
}

// Key and value names are data, never paths: whatever they contain, the store's files stay inside
// the store and the names come back unchanged.
TEST_F(RegistryTest, HostileNamesStayInsideTheStore) {
    // None contains a backslash, which would separate keys. The last two have the greatest length
    // used here: 255 slashes could not be one file name, and 255 accented letters take 510 bytes
    // in UTF-8, more than the 255 that common Linux file systems allow for a name.
    const std::vector<std::u16string> names = {
        u"..", u".", u"/", u"../../escape", u"a/b", u"/etc/passwd", u"%2E%2E", u"~", u"name", u"k.x", u"t.1",
        u"tab\there", std::u16string(255, u'/'), std::u16string(255, u'\u00E9'),
    };
    Key base;
    ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, u"Software\\Hostile", &base.handle), ERROR_SUCCESS);
    // Each name serves three times: as a subkey, as a value in that subkey and as a value in the
    // shared base key.
    for (const std::u16string& name : names) {
        Key key;
        ASSERT_EQ(RegCreateKeyW(base.handle, name.c_str(), &key.handle), ERROR_SUCCESS);
        ASSERT_EQ(setString(key.handle, name.c_str(), name), ERROR_SUCCESS);
        ASSERT_EQ(setString(base.handle, name.c_str(), name), ERROR_SUCCESS);
    }
    // Reading starts after all names are written, so two names that fell on the same stored entry
    // would show up as a wrong value here.
    for (const std::u16string& name : names) {
        Key key;
        ASSERT_EQ(RegOpenKeyExW(base.handle, name.c_str(), 0, KEY_READ, &key.handle), ERROR_SUCCESS);
        EXPECT_EQ(queryString(key.handle, name.c_str()), name);
        EXPECT_EQ(queryString(base.handle, name.c_str()), name);
        WCHAR value[512];
        DWORD length = 512;
        ASSERT_EQ(RegEnumValueW(key.handle, 0, value, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
        EXPECT_EQ(std::u16string(value, length), name);
    }
    std::vector<std::u16string> listed = subkeys(base.handle);
    // Both lists are sorted because the test is about the set of names, not the order of
    // enumeration.
    std::sort(listed.begin(), listed.end());
    std::vector<std::u16string> expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);

    // Nothing but the store exists in the configuration folder, and the store holds no link.
    for (const auto& entry : fs::directory_iterator(home_)) EXPECT_EQ(entry.path().filename(), "vyx");
    for (const auto& entry : fs::recursive_directory_iterator(home_)) EXPECT_FALSE(entry.is_symlink());
    EXPECT_FALSE(fs::exists("/tmp/escape"));

    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Hostile"), ERROR_SUCCESS);
    Key software;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &software.handle), ERROR_SUCCESS);
    // The tree deletion has to find every one of these names again in order to leave nothing
    // behind.
    EXPECT_TRUE(subkeys(software.handle).empty());
}

// Sets up a key, takes away write access to the store, and then tries each kind of change through
// runFenced. Reads must go on working throughout.
TEST_F(RegistryTest, WritesWithoutAccessAreDenied) {
    Key key;
    ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, u"CLSID\\{Existing}", &key.handle), ERROR_SUCCESS);
    ASSERT_EQ(setString(key.handle, nullptr, u"before"), ERROR_SUCCESS);
    makeStoreReadOnly();

    // Exit status: 0 when reading still works and every write is refused with ERROR_ACCESS_DENIED.
    const int result = runFenced([] {
        HKEY readable = nullptr;
        // Opening with KEY_ALL_ACCESS is expected to succeed even here; the refusal comes when a
        // write is attempted.
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{Existing}", 0, KEY_ALL_ACCESS, &readable) != ERROR_SUCCESS)
            return 1;
        if (queryString(readable, nullptr) != u"before") return 2;
        // Each check returns its own number, so the result names the step that went wrong: 3 means
        // that this write did not end in ERROR_ACCESS_DENIED.
        if (setString(readable, nullptr, u"after") != ERROR_ACCESS_DENIED) return 3;
        HKEY created = nullptr;
        if (RegCreateKeyW(HKEY_CLASSES_ROOT, u"CLSID\\{New}", &created) != ERROR_ACCESS_DENIED) return 4;
        if (RegSetValueW(HKEY_CLASSES_ROOT, u"CLSID\\{Existing}\\Sub", REG_SZ, u"x", 0) != ERROR_ACCESS_DENIED) return 5;
        if (RegDeleteTreeW(HKEY_CLASSES_ROOT, u"CLSID\\{Existing}") != ERROR_ACCESS_DENIED) return 6;
        if (RegDeleteValueW(readable, nullptr) != ERROR_ACCESS_DENIED) return 7;
        RegCloseKey(readable);
        return 0;
    });
    EXPECT_EQ(result, 0);
    // Read again through the handle opened before the store became read-only, which shows that the
    // refused writes and deletions changed nothing.
    EXPECT_EQ(queryString(key.handle, nullptr), u"before");
}

// Several processes writing the same values and creating the same keys at once: every read sees a
// whole value, every creator gets the one key.
TEST_F(RegistryTest, ConcurrentProcessesNeverSeeTornValues) {
    // The payload sizes and the check for whole values both follow from the writer's number, so
    // raising this also raises the largest value: with 4 writers it is 1000 + 3 * 3000 = 10000
    // bytes.
    constexpr int kWriters = 4;
    constexpr int kRounds = 150;
    Key key;
    ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, u"Software\\Shared", &key.handle), ERROR_SUCCESS);
    std::vector<pid_t> children;
    for (int writer = 0; writer < kWriters; ++writer) {
        const pid_t child = fork();
        if (child == 0) {
            // A writer that hangs is ended by SIGALRM after 60 seconds and then appears as exit
            // code 99 below.
            alarm(60);
            // Each writer's payload is its own byte repeated; lengths differ between writers.
            const std::vector<BYTE> payload(1000 + size_t(writer) * 3000, BYTE('a' + writer));
            for (int round = 0; round < kRounds; ++round) {
                HKEY shared = nullptr;
                // The child leaves through _exit, so it neither returns into the test framework
                // nor runs the parent's exit handlers.
                if (RegCreateKeyW(HKEY_CURRENT_USER, u"Software\\Shared\\Same", &shared) != ERROR_SUCCESS) _exit(1);
                if (RegSetValueExW(shared, u"Blob", 0, REG_BINARY, payload.data(), DWORD(payload.size())) != ERROR_SUCCESS)
                    _exit(2);
                RegCloseKey(shared);
            }
            _exit(0);
        }
        children.push_back(child);
    }
    int reads = 0, torn = 0;
    // -1 marks a writer that has not been waited for yet.
    std::vector<int> exitCodes(children.size(), -1);
    bool running = true;
    // Each pass polls the writers and then reads once. The pass that finds the last writer ended
    // still does its read, so at least one read sees the value the finished writers left.
    while (running) {
        running = false;
        for (size_t i = 0; i < children.size(); ++i) {
            // A child can be waited for once, so those already collected are skipped.
            if (exitCodes[i] != -1) continue;
            int status = 0;
            if (waitpid(children[i], &status, WNOHANG) == 0) running = true;
            else exitCodes[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 99;
        }
        HKEY shared = nullptr;
        // Early on the key may not exist yet; the loop then simply polls again.
        if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Shared\\Same", 0, KEY_READ, &shared) != ERROR_SUCCESS) continue;
        // Twice the largest payload, so a whole value fits and ERROR_MORE_DATA would count as
        // torn.
        std::vector<BYTE> data(20000);
        DWORD size = DWORD(data.size()), type = 0;
        const LSTATUS status = RegQueryValueExW(shared, u"Blob", nullptr, &type, data.data(), &size);
        RegCloseKey(shared);
        // A writer creates the key before it sets the value, so a reader can arrive between the
        // two steps.
        if (status == ERROR_FILE_NOT_FOUND) continue;
        // A whole value: one writer's byte, exactly that writer's length.
        const int writer = data[0] - 'a';
        // The first byte names the writer and so the length: 'c' is writer 2 and needs 1000 + 2 *
        // 3000 = 7000 bytes. Any other size means parts of two writes were mixed.
        bool whole = status == ERROR_SUCCESS && writer >= 0 && writer < kWriters && size == 1000u + DWORD(writer) * 3000u;
        // Checks that every byte is the same, and stops at the first that differs.
        for (DWORD i = 0; whole && i < size; ++i) whole = data[i] == data[0];
        if (!whole) ++torn;
        ++reads;
    }
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(exitCodes, std::vector<int>(children.size(), 0));
    // Without a single read the zero in torn would say nothing.
    EXPECT_GT(reads, 0);
    // All writers created the same key, and it must be there once.
    EXPECT_EQ(subkeys(key.handle), std::vector<std::u16string>{u"Same"});
    // Collects files whose names begin with "t." or "d."; none may be left in the store after the
    // writers have ended.
    std::vector<std::string> stray;
    for (const auto& entry : fs::recursive_directory_iterator(storeRoot())) {
        const std::string file = entry.path().filename();
        if (file.rfind("t.", 0) == 0 || file.rfind("d.", 0) == 0) stray.push_back(file);
    }
    EXPECT_TRUE(stray.empty());
}

}  // namespace
