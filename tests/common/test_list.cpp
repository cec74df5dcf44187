#include "common/list.h"
#include "common/strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Common;

namespace {

// Counts live copies, so that a test sees every item freed.
struct Tracked {
    static inline std::atomic<int> live{0};
    int value;
    explicit Tracked(int v) : value(v) { ++live; }
    Tracked(const Tracked& other) : value(other.value) { ++live; }
    ~Tracked() { --live; }
};

// Counts live copies too, and refuses to be copied on demand.
struct Fussy {
    static inline std::atomic<int> live{0};
    static inline bool refuse = false;
    int value;
    explicit Fussy(int v) : value(v) { ++live; }
    Fussy(const Fussy& other) : value(other.value) {
        if (refuse)
            throw std::runtime_error("no copy");
        ++live;
    }
    ~Fussy() { --live; }
};

CMyList<int> Numbers(int count) {
    CMyList<int> list;
    for (int i = 0; i < count; ++i)
        list.Add(i);
    return list;
}

// Reads index i and checks that it holds `expected`.
void ExpectAt(CMyList<int>& list, std::size_t i, int expected) {
    const int* item = list.GetAt(i);
    ASSERT_NE(item, nullptr) << "index " << i;
    EXPECT_EQ(*item, expected) << "index " << i;
}

} // namespace

TEST(MyList, AddAndGetAtKeepCopies) {
    CMyList<CAnsiString> list;
    CAnsiString text("one");
    list.Add(text);
    text = "changed";
    list.Add(CAnsiString("two"));
    ASSERT_EQ(list.Count(), 2u);
    EXPECT_EQ(list.GetAt(0)->str(), "one");
    EXPECT_EQ(list.GetAt(1)->str(), "two");
    EXPECT_EQ(list.GetAt(2), nullptr); // index equal to the count
    EXPECT_EQ(list.GetAt(SIZE_MAX), nullptr);
    EXPECT_EQ(CMyList<int>().GetAt(0), nullptr);
}

TEST(MyList, GetAtWalksEveryWay) {
    const int n = 257;
    CMyList<int> list = Numbers(n);
    for (int i = 0; i < n; ++i) // forwards: one step from the cursor each time
        ExpectAt(list, i, i);
    for (int i = n - 1; i >= 0; --i) // backwards
        ExpectAt(list, i, i);
    std::mt19937 random(7);
    for (int k = 0; k < 2000; ++k) { // jumps from the cursor, the first and the last node
        std::size_t i = random() % n;
        ExpectAt(list, i, static_cast<int>(i));
    }
    // Ties between the cursor and an end: both paths must land on the same item.
    ExpectAt(list, 128, 128);
    ExpectAt(list, 0, 0);
    ExpectAt(list, 64, 64);
    ExpectAt(list, 192, 192);
    ExpectAt(list, 256, 256);
    const CMyList<int>& constant = list;
    EXPECT_EQ(*constant.GetAt(3), 3);
}

TEST(MyList, RemoveAtKeepsTheCursorValid) {
    std::vector<int> model;
    CMyList<int> list;
    for (int i = 0; i < 40; ++i) {
        list.Add(i);
        model.push_back(i);
    }
    std::mt19937 random(11);
    while (!model.empty()) {
        // Place the cursor somewhere, remove near it or at an end, then read all back.
        std::size_t at = random() % model.size();
        ExpectAt(list, at, model[at]);
        std::size_t victim;
        switch (random() % 4) {
        case 0:
            victim = at;
            break;
        case 1:
            victim = 0;
            break;
        case 2:
            victim = model.size() - 1;
            break;
        default:
            victim = random() % model.size();
            break;
        }
        list.RemoveAt(victim);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(victim));
        ASSERT_EQ(list.Count(), model.size());
        if (model.empty())
            break;
        // The first read after the removal may start from the cursor.
        std::size_t any = random() % model.size();
        ExpectAt(list, any, model[any]);
        std::size_t near = std::min(victim, model.size() - 1);
        list.RemoveAt(model.size()); // out of range: nothing happens, cursor stays
        ExpectAt(list, near, model[near]);
        if (near > 0)
            ExpectAt(list, near - 1, model[near - 1]);
        for (std::size_t i = model.size(); i-- > 0;)
            ExpectAt(list, i, model[i]);
    }
    EXPECT_EQ(list.GetAt(0), nullptr);
    list.RemoveAt(0); // out of range: nothing happens
    list.Add(99);
    ExpectAt(list, 0, 99);
}

TEST(MyList, RemovingTheCursorItemAtTheEnd) {
    CMyList<int> list = Numbers(5);
    ExpectAt(list, 4, 4);
    list.RemoveAt(4);
    ExpectAt(list, 1, 1);
    ExpectAt(list, 4 - 1, 3);
    ExpectAt(list, 2, 2);
    list.RemoveAt(2);
    ExpectAt(list, 2, 3);
    ExpectAt(list, 0, 0);
    list.RemoveAt(7);
    EXPECT_EQ(list.Count(), 3u);
}

TEST(MyList, PointersStayValidUntilTheirItemGoes) {
    CMyList<CAnsiString> list;
    for (const char* s : {"a", "b", "c", "d"})
        list.Add(CAnsiString(s));
    CAnsiString* c = list.GetAt(2);
    list.RemoveAt(0);
    list.Add(CAnsiString("e"));
    list.RemoveAt(0);
    EXPECT_EQ(c->str(), "c");
    EXPECT_EQ(list.GetAt(0), c);
}

TEST(MyList, IndexOfIgnoresCase) {
    CMyList<CAnsiString> list;
    for (const char* s : {"10.0.0.1", "Host", "HOST", "*"})
        list.Add(CAnsiString(s));
    EXPECT_EQ(list.IndexOf(CAnsiString("host")), 1u);
    EXPECT_EQ(list.IndexOf("*"), 3u);
    EXPECT_EQ(list.IndexOf("10.0.0.2"), 4u); // the count when there is none
    EXPECT_EQ(CMyList<CAnsiString>().IndexOf("x"), 0u);
}

TEST(MyList, ClearCopyAndDestructorFreeEveryItem) {
    Tracked::live = 0;
    {
        CMyList<Tracked> list;
        for (int i = 0; i < 5000; ++i)
            list.Add(Tracked(i));
        EXPECT_EQ(Tracked::live, 5000);
        list.Clear();
        EXPECT_EQ(Tracked::live, 0);
        EXPECT_EQ(list.Count(), 0u);
        EXPECT_EQ(list.GetAt(0), nullptr);
        list.Add(Tracked(1));
        list.Add(Tracked(2));
        list.RemoveAt(0);
        EXPECT_EQ(Tracked::live, 1);
        CMyList<Tracked> copy(list);
        EXPECT_EQ(Tracked::live, 2);
        EXPECT_EQ(copy.GetAt(0)->value, 2);
        EXPECT_NE(copy.GetAt(0), list.GetAt(0));
    }
    EXPECT_EQ(Tracked::live, 0);
}

// An item whose copy fails: Add and the list's copy raise, and neither leaves a
// half-made node, a lost item or a moved cursor behind.
TEST(MyList, AFailingCopyChangesNothing) {
    {
        CMyList<Fussy> list;
        Fussy::refuse = false;
        for (int i = 0; i < 3; ++i)
            list.Add(Fussy(i));
        ASSERT_EQ(list.GetAt(1)->value, 1); // the cursor at index 1
        Fussy::refuse = true;
        EXPECT_THROW(list.Add(Fussy(9)), std::runtime_error);
        EXPECT_THROW(CMyList<Fussy>{list}, std::runtime_error);
        EXPECT_EQ(Fussy::live, 3);
        ASSERT_EQ(list.Count(), 3u);
        EXPECT_EQ(list.GetAt(2)->value, 2);
        EXPECT_EQ(list.GetAt(3), nullptr);
        EXPECT_EQ(list.GetAt(0)->value, 0);
    }
    EXPECT_EQ(Fussy::live, 0);
}

TEST(MyList, ConcurrentUseKeepsTheListWhole) {
    CMyList<int> list;
    constexpr int kWriters = 4;
    constexpr int kPerWriter = 2000;
    std::atomic<bool> writing{true};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&list, w] {
            for (int i = 0; i < kPerWriter; ++i)
                list.Add(w * kPerWriter + i);
        });
    std::thread reader([&] {
        std::mt19937 random(3);
        while (writing) {
            std::size_t count = list.Count();
            if (count == 0)
                continue;
            // Items are never removed here, so every index below a seen count exists.
            const int* item = list.GetAt(random() % count);
            EXPECT_NE(item, nullptr);
            EXPECT_GE(list.IndexOf(-1), count); // not found: the count at that moment
        }
    });
    for (std::thread& t : writers)
        t.join();
    writing = false;
    reader.join();

    ASSERT_EQ(list.Count(), static_cast<std::size_t>(kWriters * kPerWriter));
    std::vector<int> seen(kWriters * kPerWriter, 0);
    std::vector<int> lastOfWriter(kWriters, -1);
    for (std::size_t i = 0; i < list.Count(); ++i) {
        int v = *list.GetAt(i);
        ++seen[v];
        // Each writer's items keep their order.
        EXPECT_GT(v % kPerWriter, lastOfWriter[v / kPerWriter]);
        lastOfWriter[v / kPerWriter] = v % kPerWriter;
    }
    for (int s : seen)
        ASSERT_EQ(s, 1);
}
