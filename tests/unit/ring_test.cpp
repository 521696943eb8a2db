// Ring index: positions, counts, wrap-around, overrun and clearing.
#include "ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "alloc_fail.h"

namespace
{

constexpr int SIZE = 300;

struct RingDeleter {
    void operator()(ring_t *r) const
    {
        ring_destroy(r);
    }
};
using ring_ptr = std::unique_ptr<ring_t, RingDeleter>;

ring_ptr make_ring(int readers)
{
    ring_ptr r(ring_create(readers));
    if (r)
        ring_init(r.get(), SIZE);
    return r;
}

TEST(RingCreate, AcceptsOneTo256Readers)
{
    struct Case {
        int readers;
        bool made;
    };
    for (const Case c : {Case{0, false}, Case{-1, false}, Case{257, false}, Case{1, true},
                         Case{2, true}, Case{256, true}}) {
        ring_ptr r(ring_create(c.readers));
        EXPECT_EQ(r != nullptr, c.made) << "readers " << c.readers;
        if (r) {
            EXPECT_EQ(r->read_num, c.readers);
        }
    }
}

TEST(RingCreate, FailedAllocationGivesNullAndLeaksNothing)
{
    // The record, then the array of positions; a failure of the second
    // frees the first (the leak checker of the address build sees it).
    SKIP_WITHOUT_ALLOC_FAIL();
    for (const int succeed : {0, 1}) {
        test::nothrow_allocs_left = succeed;
        ring_t *r = ring_create(2);
        test::nothrow_allocs_left = -1;
        EXPECT_EQ(r, nullptr) << "allocations that succeed: " << succeed;
    }
    ring_ptr r(ring_create(2));
    EXPECT_NE(r, nullptr);
}

TEST(RingInit, StartsEmpty)
{
    auto r = make_ring(256);
    ASSERT_TRUE(r);
    EXPECT_EQ(ring_write_get(r.get()), 0);
    EXPECT_EQ(ring_latest_get(r.get()), -1);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(ring_read_get(r.get(), i), 0) << "reader " << i;
        EXPECT_EQ(ring_num_get(r.get(), i), 0) << "reader " << i;
        EXPECT_EQ(ring_is_full(r.get(), i), 0) << "reader " << i;
    }
}

TEST(RingInit, AgainEmptiesAUsedRing)
{
    auto r = make_ring(2);
    ASSERT_TRUE(r);
    for (int i = 0; i < 7; ++i)
        ring_write_plus(r.get());
    ring_read_set(r.get(), 1, 3);
    ring_latest_set(r.get(), 6);
    ring_init(r.get(), SIZE);
    EXPECT_EQ(ring_write_get(r.get()), 0);
    EXPECT_EQ(ring_read_get(r.get(), 1), 0);
    EXPECT_EQ(ring_latest_get(r.get()), -1);
    EXPECT_EQ(r->read_num, 2);
}

TEST(RingPlus, AdvancesAndWrapsAtSize)
{
    struct Case {
        int from;
        int to;
    };
    auto r = make_ring(1);
    ASSERT_TRUE(r);
    for (const Case c : {Case{0, 1}, Case{1, 2}, Case{298, 299}, Case{299, 0}}) {
        ring_read_set(r.get(), 0, c.from);
        ring_read_plus(r.get(), 0);
        EXPECT_EQ(ring_read_get(r.get(), 0), c.to) << "reader from " << c.from;

        // The writer has no setter: walk it there.
        ring_init(r.get(), SIZE);
        for (int i = 0; i < c.from; ++i)
            ring_write_plus(r.get());
        ASSERT_EQ(ring_write_get(r.get()), c.from);
        ring_write_plus(r.get());
        EXPECT_EQ(ring_write_get(r.get()), c.to) << "writer from " << c.from;
    }
}

TEST(RingCount, IsDistanceModuloSizeAndFullAt299)
{
    struct Case {
        int write;
        int read;
        int count;
        int full;
    };
    const Case cases[] = {
        {1, 0, 1, 0},     // one pending
        {0, 299, 1, 0},   // across the wrap
        {5, 5, 0, 0},     // caught up
        {298, 0, 298, 0}, // one short of full
        {299, 0, 299, 1}, // full
        {0, 1, 299, 1},   // full across the wrap
        {10, 12, 298, 0}, // behind across the wrap
    };
    auto r = make_ring(1);
    ASSERT_TRUE(r);
    for (const Case &c : cases) {
        ring_init(r.get(), SIZE);
        for (int i = 0; i < c.write; ++i)
            ring_write_plus(r.get());
        ring_read_set(r.get(), 0, c.read);
        EXPECT_EQ(ring_num_get(r.get(), 0), c.count) << "write " << c.write << " read " << c.read;
        EXPECT_EQ(ring_is_full(r.get(), 0), c.full) << "write " << c.write << " read " << c.read;
    }
}

TEST(RingOverrun, WholeLapsAreLostWithoutNotice)
{
    struct Case {
        int writes;
        int count;
    };
    auto r = make_ring(2);
    ASSERT_TRUE(r);
    for (const Case c :
         {Case{299, 299}, Case{300, 0}, Case{301, 1}, Case{600, 0}, Case{899, 299}}) {
        ring_init(r.get(), SIZE);
        for (int i = 0; i < c.writes; ++i)
            ring_write_plus(r.get());
        EXPECT_EQ(ring_num_get(r.get(), 0), c.count) << c.writes << " writes";
        EXPECT_EQ(ring_num_get(r.get(), 1), c.count) << c.writes << " writes";
    }
}

TEST(RingReader, DrainingLeavesCountZeroAndReadPastWriterGives299)
{
    auto r = make_ring(1);
    ASSERT_TRUE(r);
    for (int i = 0; i < 5; ++i)
        ring_write_plus(r.get());
    int taken = 0;
    while (ring_num_get(r.get(), 0) > 0) {
        EXPECT_EQ(ring_read_get(r.get(), 0), taken);
        ring_read_plus(r.get(), 0);
        ++taken;
    }
    EXPECT_EQ(taken, 5);
    // A reader advanced with nothing pending passes the writer.
    ring_read_plus(r.get(), 0);
    EXPECT_EQ(ring_num_get(r.get(), 0), 299);
}

TEST(RingClear, DropsOneReadersPendingOnly)
{
    auto r = make_ring(2);
    ASSERT_TRUE(r);
    for (int i = 0; i < 12; ++i)
        ring_write_plus(r.get());
    ring_read_set(r.get(), 1, 4);
    ring_latest_set(r.get(), 11);

    ring_clear(r.get(), 0);
    EXPECT_EQ(ring_read_get(r.get(), 0), 12);
    EXPECT_EQ(ring_num_get(r.get(), 0), 0);
    EXPECT_EQ(ring_read_get(r.get(), 1), 4);
    EXPECT_EQ(ring_num_get(r.get(), 1), 8);
    EXPECT_EQ(ring_write_get(r.get()), 12);
    EXPECT_EQ(ring_latest_get(r.get()), 11);
}

TEST(RingLatest, ChangesOnlyThroughItsSetter)
{
    auto r = make_ring(2);
    ASSERT_TRUE(r);
    ring_latest_set(r.get(), 42);
    ring_write_plus(r.get());
    ring_read_plus(r.get(), 0);
    ring_clear(r.get(), 1);
    ring_read_set(r.get(), 1, 7);
    EXPECT_EQ(ring_latest_get(r.get()), 42);
    ring_latest_set(r.get(), -1);
    EXPECT_EQ(ring_latest_get(r.get()), -1);
    EXPECT_EQ(ring_write_get(r.get()), 1);
}

TEST(RingIndependence, TwoRingsShareNoPositions)
{
    auto a = make_ring(1);
    auto b = make_ring(1);
    ASSERT_TRUE(a && b);
    ring_write_plus(a.get());
    ring_latest_set(a.get(), 0);
    EXPECT_EQ(ring_write_get(b.get()), 0);
    EXPECT_EQ(ring_latest_get(b.get()), -1);
    EXPECT_EQ(ring_num_get(a.get(), 0), 1);
}

} // namespace

// The writer's publish: the slot just filled becomes the latest, the write
// position advances, and a reader that the advance would lap (size - 1
// pending) moves on by one with it, losing only its oldest record; every
// other reader is left where it is.
TEST(RingPublish, OnlyAReaderAboutToBeLappedMovesOnByOne)
{
    struct Case {
        const char *what;
        int write;               // write position before the publish
        int read[3];             // read positions before
        int read_after[3];       // and after
        std::int64_t dropped[3]; // counts added per reader
    };
    const Case cases[] = {
        {"readers that keep up stay", 5, {5, 0, 4}, {5, 0, 4}, {0, 0, 0}},
        {"a full reader moves on", 5, {6, 5, 0}, {7, 5, 0}, {1, 0, 0}},
        {"two full readers across the wrap", 299, {0, 0, 3}, {1, 1, 3}, {1, 1, 0}},
        {"a full reader at the last slot", 298, {299, 298, 0}, {0, 298, 0}, {1, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ring_ptr r = make_ring(3);
        r->write = c.write; // only the writer's own steps move it otherwise
        for (int i = 0; i < 3; ++i)
            ring_read_set(r.get(), i, c.read[i]);
        std::int64_t dropped[3] = {10, 20, 30};
        EXPECT_EQ(ring_publish(r.get(), dropped), c.write);
        EXPECT_EQ(ring_latest_get(r.get()), c.write);
        EXPECT_EQ(ring_write_get(r.get()), (c.write + 1) % SIZE);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(ring_read_get(r.get(), i), c.read_after[i]) << "reader " << i;
            EXPECT_EQ(dropped[i], (i + 1) * 10 + c.dropped[i]) << "reader " << i;
            // A reader moved on still holds a full ring; any other has one more.
            const int before = (c.write - c.read[i] + SIZE) % SIZE;
            EXPECT_EQ(ring_num_get(r.get(), i), c.dropped[i] != 0 ? SIZE - 1 : before + 1)
                << "reader " << i;
        }
        // Without counters the readers move all the same.
        ring_ptr q = make_ring(3);
        q->write = c.write;
        for (int i = 0; i < 3; ++i)
            ring_read_set(q.get(), i, c.read[i]);
        ring_publish(q.get(), nullptr);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(ring_read_get(q.get(), i), c.read_after[i]) << "reader " << i;
    }
}
