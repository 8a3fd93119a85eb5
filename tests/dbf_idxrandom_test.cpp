// Randomised maintenance against an in-memory model: appends, key changes,
// deletions and recalls on an MDX file with tags of every option and on NDX
// files, checked after every batch for order, counts, range walks, seeks and
// the consistency check. Seeds are fixed; a failure names its seed.
#include "dbf_idx_fixture.h"
#include "support/test_support.h"

#include <algorithm>
#include <map>
#include <random>

namespace idxtest {
namespace {

// Field serves twice: it is the key expression given to AddTag, and it tells the model how to
// compare. NAME compares as text, and every other field by the record's one number.
struct TagSpec {
    const char* Field; // NAME, NUM, BIG, VAL, DAY
    TIndexOptions Options;
};

// What the model knows of a record. Row passes Name and Num to the fake table, so NUM, BIG, VAL
// and DAY are all modelled by the same Num.
struct ModelRecord {
    std::string Name;
    int32_t Num;
    bool Deleted;
};

// One tag of one index file, and what the model expects of it.
struct ModelTag {
    // Not owned: the test's list of files holds the object, which is closed and opened again in
    // place so that this pointer stays valid.
    TIndexFile* File;
    int32_t Slot;
    TagSpec Spec;
    std::map<int32_t, int64_t> Entries;     // record -> insertion sequence
    std::map<std::string, int32_t> Holders; // unique and primary tags: key -> record

    // Key of Holders. The name goes in without padding, which is enough because RandomName makes
    // no blanks: two names are equal here exactly when their padded forms are equal in Compare.
    std::string KeyId(const ModelRecord& r) const {
        if (std::string(Spec.Field) == "NAME") return r.Name;
        return std::to_string(r.Num);
    }

    bool Unique() const { return Spec.Options & (ixUnique | ixPrimary); }
    bool Primary() const { return Spec.Options & ixPrimary; }
    bool Descending() const { return Spec.Options & ixDescending; }
};

class Model {
  public:
    explicit Model(uint32_t seed) : Rng(seed) {}

    // Key comparison of two records for a tag, in the tag's order.
    int Compare(const ModelTag& t, const ModelRecord& a, const ModelRecord& b) const {
        int r;
        const std::string f = t.Spec.Field;
        if (f == "NAME") {
            std::string pa = a.Name, pb = b.Name;
            // Padded with blanks to ten characters, so that a shorter name is compared as a field
            // filled up with blanks. The comparison is by bytes: "AB" before "Aa" before "a".
            pa.resize(10, ' ');
            pb.resize(10, ' ');
            r = pa.compare(pb);
        } else {
            r = a.Num < b.Num ? -1 : (a.Num > b.Num ? 1 : 0);
        }
        r = (r > 0) - (r < 0);
        // Only the sign turns for a descending tag. Equal keys stay 0, so callers can test for
        // equality without asking for the direction.
        return t.Descending() ? -r : r;
    }

    std::vector<uint8_t> Row(const ModelRecord& m) const {
        std::vector<uint8_t> r = Table.Make(m.Name, m.Num);
        if (m.Deleted) r[0] = '*';
        return r;
    }

    // Unique and primary tags: the record holding the key, or 0.
    int32_t Holder(const ModelTag& t, const ModelRecord& key) const {
        // 0 can stand for "nobody" because record numbers start at 1.
        auto it = t.Holders.find(t.KeyId(key));
        return it == t.Holders.end() ? 0 : it->second;
    }

    void RemoveEntryOf(ModelTag& t, int32_t recNo, const ModelRecord& old) {
        // A record that came second in a unique tag has no entry, and its key belongs to another
        // record. With records 1 and 2 both "ab", only 1 is entered; a change of 2 must stop here,
        // or it would take the key away from 1.
        if (!t.Entries.erase(recNo)) return;
        if (t.Unique()) t.Holders.erase(t.KeyId(old));
    }

    void AddEntry(ModelTag& t, int32_t recNo, const ModelRecord& now) {
        if (t.Unique()) {
            // The later record is left out for good, not queued: when the holder goes, nobody
            // moves up, and the key is missing until a record is newly entered with it.
            if (Holder(t, now)) return; // the first record keeps the key
            t.Holders[t.KeyId(now)] = recNo;
        }
        t.Entries[recNo] = ++Seq;
    }

    // The model's answer to a key change of recNo (from old to now); false
    // when a primary tag refuses it.
    bool UpdateAllowed(int32_t recNo, const ModelRecord& old, const ModelRecord& now) const {
        for (const ModelTag& t : Tags) {
            // A deleted record has no entry in a primary tag, so it cannot collide there whatever
            // its key is.
            if (!t.Primary() || now.Deleted) continue;
            // A recall counts as a change even with the same key, because the entry has to come
            // back. If record 3 with number 7 is deleted and record 5 then takes 7, recalling 3 is
            // refused.
            const bool changed = Compare(t, old, now) != 0 || old.Deleted;
            if (!changed) continue;
            const int32_t holder = Holder(t, now);
            if (holder && holder != recNo) return false;
        }
        return true;
    }

    void ApplyUpdate(int32_t recNo, const ModelRecord& old, const ModelRecord& now) {
        for (ModelTag& t : Tags) {
            // Deletion takes an entry out of primary tags only; the other tags keep the entries of
            // deleted records.
            const bool oldHas = !t.Primary() || !old.Deleted;
            const bool newHas = !t.Primary() || !now.Deleted;
            // An unchanged key must not be entered again: a record left out of a unique tag would
            // otherwise get in once its key had become free.
            if (Compare(t, old, now) == 0 && oldHas == newHas) continue;
            // Removal comes first because Entries is keyed by record number: the other way round,
            // it would erase the entry just added.
            if (oldHas) RemoveEntryOf(t, recNo, old);
            if (newHas) AddEntry(t, recNo, now);
        }
    }

    // ---- operations, applied to the index files and the model
    void Append() {
        ModelRecord m{RandomName(), RandomNum(), false};
        const int32_t n = static_cast<int32_t>(Records.size()) + 1;
        bool allowed = true;
        for (const ModelTag& t : Tags)
            if (t.Primary() && Holder(t, m)) allowed = false;
        std::vector<uint8_t> row = Row(m);
        bool refused = false;
        // Every file is asked before one is written, so a refused append leaves all files, the
        // table and the model as they were.
        for (TIndexFile* f : Files)
            if (f->InsertWouldViolate(row.data())) refused = true;
        ASSERT_EQ(refused, !allowed) << "append " << m.Name << " " << m.Num;
        if (refused) {
            // The first file is the MDX. All primary tags are over the record's number and the MDX
            // has two of them, so whatever an NDX refuses violates a key here too.
            EXPECT_THROW(Files[0]->RaiseKeyViolation(n, row.data()), EDbfError);
            return;
        }
        Records.push_back(m);
        Table.Rows.push_back(row);
        for (TIndexFile* f : Files)
            f->InsertRecordKeys(n, row.data());
        for (ModelTag& t : Tags)
            AddEntry(t, n, m);
    }

    void Change(int32_t recNo, ModelRecord now) {
        const ModelRecord old = Records[size_t(recNo - 1)];
        std::vector<uint8_t> oldRow = Row(old), newRow = Row(now);
        const bool allowed = UpdateAllowed(recNo, old, now);
        // Runs before the question below. That leaves nothing half done, because the model expects
        // no refusal when a record is being deleted.
        if (now.Deleted && !old.Deleted)
            for (TIndexFile* f : Files)
                f->RemoveDeletedRecordKeys(recNo, newRow.data());
        bool refused = false;
        for (TIndexFile* f : Files)
            if (f->UpdateWouldViolate(recNo, oldRow.data(), newRow.data())) refused = true;
        ASSERT_EQ(refused, !allowed) << "change of record " << recNo;
        if (refused) return;
        for (TIndexFile* f : Files)
            f->UpdateRecordKeys(recNo, oldRow.data(), newRow.data());
        // The model needs the old record to find the entry to drop, so Records and the table's row
        // are replaced only after this.
        ApplyUpdate(recNo, old, now);
        Records[size_t(recNo - 1)] = now;
        Table.Rows[size_t(recNo - 1)] = newRow;
    }

    void RandomOperation() {
        const int op = int(Rng() % 100);
        // Out of 100 draws, 40 append, 30 change one field and 30 delete or recall. Deleted
        // records are picked as well, so their keys also change while they are deleted.
        if (Records.empty() || op < 40) return Append();
        const int32_t r = int32_t(Rng() % Records.size()) + 1;
        ModelRecord now = Records[size_t(r - 1)];
        if (op < 70) {
            if (Rng() % 2)
                now.Name = RandomName();
            else
                now.Num = RandomNum();
        } else {
            now.Deleted = !now.Deleted; // delete or recall
        }
        Change(r, now);
    }

    // ---- checks
    std::vector<int32_t> Expected(const ModelTag& t) const {
        std::vector<std::pair<int32_t, int64_t>> e(t.Entries.begin(), t.Entries.end());
        // Ties ascend by record number in descending tags too, since Compare gives 0 for them. An
        // entry that returns later goes back among its equals by number, not to their end.
        std::sort(e.begin(), e.end(), [&](const auto& a, const auto& b) {
            int c = Compare(t, Records[size_t(a.first - 1)], Records[size_t(b.first - 1)]);
            return c != 0 ? c < 0 : a.first < b.first; // equal keys by record number
        });
        std::vector<int32_t> out;
        for (const auto& x : e)
            out.push_back(x.first);
        return out;
    }

    void Check() {
        for (ModelTag& t : Tags) {
            TIndexFile& f = *t.File;
            // The MDX tags share one file object, so each has to be selected before it is walked,
            // searched or given a range.
            f.SelectTag(t.Slot);
            SCOPED_TRACE(std::string("tag over ") + t.Spec.Field + " options " +
                         std::to_string(t.Spec.Options) + " in " + f.FileName());
            const std::vector<int32_t> expected = Expected(t);
            ASSERT_EQ(Walk(f), expected);
            std::vector<int32_t> back = expected;
            std::reverse(back.begin(), back.end());
            ASSERT_EQ(WalkBack(f), back);
            // Only a lower bound is asked of the estimate; the exact count is covered by the
            // walks.
            EXPECT_GE(f.EstimatedCount(), int32_t(expected.size()));
            ASSERT_EQ(Faults(f), "");
            // Seeks: the first entry whose key is >= a random key.
            for (int k = 0; k < 20; ++k) {
                // Probes come from the same generator as the operations, so adding or dropping a
                // draw in the checks changes all later operations of a seed.
                ModelRecord probe{RandomName(), RandomNum(), false};
                std::vector<uint8_t> key = KeyOf(f, Row(probe));
                // "First not before the probe" is meant in the tag's order. In a descending tag
                // holding 9, 5 and 2, the probe 6 must land on 5.
                auto it = std::find_if(expected.begin(), expected.end(), [&](int32_t r) {
                    return Compare(t, Records[size_t(r - 1)], probe) >= 0;
                });
                const bool found = f.SeekKey(key.data(), 1);
                ASSERT_EQ(found, it != expected.end());
                if (found) {
                    ASSERT_EQ(f.CurrentRecNo(), *it);
                }
                const bool exact = f.SeekKey(key.data(), 0);
                ASSERT_EQ(exact,
                          it != expected.end() && Compare(t, Records[size_t(*it - 1)], probe) == 0);
            }
            // A range walk between two random keys.
            ModelRecord lo{RandomName(), RandomNum(), false}, hi{RandomName(), RandomNum(), false};
            // One reversed pair in four, on average, is left reversed. No key lies between such
            // bounds, so the walk must then come out empty.
            if (Compare(t, lo, hi) > 0 && Rng() % 4 != 0) std::swap(lo, hi);
            std::vector<uint8_t> klo = KeyOf(f, Row(lo)), khi = KeyOf(f, Row(hi));
            std::vector<int32_t> in;
            for (int32_t r : expected)
                if (Compare(t, Records[size_t(r - 1)], lo) >= 0 &&
                    Compare(t, Records[size_t(r - 1)], hi) <= 0)
                    in.push_back(r);
            f.SetKeyRange(klo.data(), khi.data());
            ASSERT_EQ(Walk(f), in);
            // Without this the range would still limit the tag at its next check.
            f.CancelKeyRange();
        }
    }

    std::string RandomName() {
        // Four letters in one to three places give only 4 + 16 + 64 = 84 names, so equal names,
        // and refusals by the unique name tag, come up all the time.
        static const char letters[] = "abAB";
        std::string s;
        const int n = 1 + int(Rng() % 3);
        for (int i = 0; i < n; ++i)
            s += letters[Rng() % 4];
        return s;
    }
    // From -5000 to 24999, so that negative keys are covered as well.
    int32_t RandomNum() { return int32_t(Rng() % 30000) - 5000; }

    std::mt19937 Rng;
    TFakeTable Table;
    std::vector<ModelRecord> Records;
    std::vector<TIndexFile*> Files;
    std::vector<ModelTag> Tags;
    int64_t Seq = 0;
};

struct RandomCase {
    uint32_t Seed;
    TPagedFileAccess Mode;
    int Operations;
};

class IndexRandomised : public ::testing::TestWithParam<RandomCase> {};

TEST_P(IndexRandomised, AgainstModel) {
    const RandomCase& c = GetParam();
    SCOPED_TRACE("seed " + std::to_string(c.Seed));
    TTempDir dir;
    Model m(c.Seed);
    // Declared after the model, and so destroyed before it: each index file holds a pointer to the
    // model's table.
    std::vector<std::unique_ptr<TIndexFile>> files;
    auto open = [&](const std::string& name) {
        auto f = std::make_unique<TIndexFile>(&m.Table);
        f->AssignFileName(dir.File(name));
        f->SetMode(c.Mode);
        f->CodePage = 1252;
        f->OpenIndex();
        m.Files.push_back(f.get());
        files.push_back(std::move(f));
        return files.back().get();
    };
    const TagSpec mdxTags[] = {
        {"NAME", 0},           {"NUM", ixPrimary}, {"VAL", ixUnique | ixDescending},
        {"DAY", ixDescending}, {"NAME", ixUnique}, {"BIG", ixPrimary | ixDescending},
        {"NUM", ixDescending},
    };
    TIndexFile* mdx = open("multi.mdx");
    for (const TagSpec& s : mdxTags) {
        // The options are part of the name because a field can have several tags: NAME is used
        // once plain and once unique.
        mdx->AddTag(s.Field, std::string("T") + s.Field + std::to_string(s.Options), s.Options,
                    std::string(s.Field) == "DAY");
        m.Tags.push_back({mdx, mdx->TagCount() - 1, s, {}, {}});
    }
    const TagSpec ndxTags[] = {
        {"NAME", 0}, {"NUM", ixPrimary}, {"VAL", ixUnique | ixDescending}, {"NAME", ixDescending}};
    int i = 0;
    for (const TagSpec& s : ndxTags) {
        TIndexFile* f = open("single" + std::to_string(i++) + ".ndx");
        f->AddTag(s.Field, "", s.Options);
        m.Tags.push_back({f, 0, s, {}, {}});
    }
    const int batch = 500;
    for (int op = 0; op < c.Operations; ++op) {
        m.RandomOperation();
        // A failed ASSERT leaves only the function it stands in. Without this test the loop would
        // go on with files and model already apart.
        if (::testing::Test::HasFatalFailure()) return;
        if ((op + 1) % batch == 0) {
            m.Check();
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    // What was written reads back the same.
    for (auto& f : files) {
        f->CloseIndex();
        // The create modes are replaced by the matching open modes, so that the files just written
        // are read instead of being created anew.
        f->SetMode(c.Mode == faSharedCreate ? faSharedOpen : faExclusiveOpen);
        f->OpenIndex();
    }
    m.Check();
}

INSTANTIATE_TEST_SUITE_P(Seeds, IndexRandomised,
                         ::testing::Values(RandomCase{20240601, faExclusiveCreate, 12000},
                                           RandomCase{777, faExclusiveCreate, 8000},
                                           RandomCase{4242, faSharedCreate, 3000}),
                         [](const auto& i) {
                             return kt::ParamName(
                                 {"seed" + std::to_string(i.param.Seed),
                                  i.param.Mode == faSharedCreate ? "shared" : "exclusive"});
                         });

} // namespace
} // namespace idxtest
