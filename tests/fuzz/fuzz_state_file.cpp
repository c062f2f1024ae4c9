// The window's state file over arbitrary bytes. A file that is read back
// (Restored) is saved and read again to the same state, with its unknown
// keys: nothing a newer version or a damaged disk wrote makes the window
// lose or change a draft. A damaged one is moved aside, never read half.
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <cstddef>
#include <cstdint>

#include "draft_store.h"

namespace {

bool same(const DraftState& a, const DraftState& b) {
    if (a.draft != b.draft || a.variant != b.variant || a.length_index != b.length_index ||
        a.next_number != b.next_number || a.settings != b.settings || a.view != b.view ||
        a.rows.size() != b.rows.size()) {
        return false;
    }
    for (int i = 0; i < a.rows.size(); ++i) {
        const DraftRow &x = a.rows[i], &y = b.rows[i];
        if (x.label != y.label || x.text != y.text || x.continuation != y.continuation || x.prompt != y.prompt ||
            x.settings != y.settings || x.run_start != y.run_start) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QTemporaryDir dir;
    const QString first = dir.path() + "/state.json", second = dir.path() + "/again.json";
    for (const QString& name : QDir(dir.path()).entryList(QDir::Files)) QFile::remove(dir.path() + "/" + name);
    {
        QFile f(first);
        if (!f.open(QIODevice::WriteOnly)) __builtin_trap();
        f.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    }
    DraftStore store(first);
    DraftState state;
    QString aside;
    const DraftStore::Loaded loaded = store.load(state, &aside);
    if (loaded == DraftStore::Loaded::Damaged) {
        if (aside.isEmpty() || !QFile::exists(aside) || QFile::exists(first)) __builtin_trap();  // kept aside whole
        return 0;
    }
    if (loaded != DraftStore::Loaded::Restored) __builtin_trap();
    // Saved (with the file's unknown keys) and read back: the same state.
    if (!store.save(state)) __builtin_trap();
    QFile::rename(first, second);
    DraftStore again(second);
    DraftState back;
    if (again.load(back) != DraftStore::Loaded::Restored || !same(state, back)) __builtin_trap();
    return 0;
}
