// The platform objects' IUnknown: interface chains and siblings, COM identity, counting, creation.
#include "platform/com/com_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct IBase : IUnknown {
    virtual int STDMETHODCALLTYPE base() = 0;
};
// Extends IBase, so one pointer serves both interfaces, whereas ISibling is a separate base with
// its own address.
struct IDerived : IBase {
    virtual int STDMETHODCALLTYPE derived() = 0;
};
struct ISibling : IUnknown {
    virtual int STDMETHODCALLTYPE sibling() = 0;
};

constexpr IID IID_IBase = {0x6d1f0a01, 0x1111, 0x4a4a, {0x80, 0, 0, 0, 0, 0, 0, 1}};
constexpr IID IID_IDerived = {0x6d1f0a01, 0x1111, 0x4a4a, {0x80, 0, 0, 0, 0, 0, 0, 2}};
constexpr IID IID_ISibling = {0x6d1f0a01, 0x1111, 0x4a4a, {0x80, 0, 0, 0, 0, 0, 0, 3}};
// Object does not list this one, so asking for it must fail.
constexpr IID IID_INobody = {0x6d1f0a01, 0x1111, 0x4a4a, {0x80, 0, 0, 0, 0, 0, 0, 4}};

// Counts destructor runs over all objects; each test sets it to 0 first.
std::atomic<int> destroyed{0};

// The order of the list matters: the first interface, IDerived, also provides the pointer handed
// out for IUnknown.
class Object final : public platform::com::ComObject<Object, platform::com::Iface<IDerived, IID_IDerived>,
                                                     platform::com::Iface<IBase, IID_IBase>,
                                                     platform::com::Iface<ISibling, IID_ISibling>> {
public:
    ~Object() { ++destroyed; }
    int STDMETHODCALLTYPE base() override { return 1; }
    int STDMETHODCALLTYPE derived() override { return 2; }
    int STDMETHODCALLTYPE sibling() override { return 3; }
};

// The cast from void* is unchecked, so T must be the interface that riid names. The caller owns
// the reference that the query added.
template <class T>
T* query(IUnknown* object, REFIID riid) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(object->QueryInterface(riid, &out), S_OK);
    return static_cast<T*>(out);
}

TEST(ComObject, AnswersEveryListedInterfaceWithOneIdentity) {
    destroyed = 0;
    // A new object starts with one reference, which belongs to the test.
    auto* object = new Object();
    IDerived* derived = static_cast<IDerived*>(object);
    ISibling* sibling = static_cast<ISibling*>(object);
    // If both pointers were equal, the identity checks below would prove nothing.
    ASSERT_NE(static_cast<void*>(derived), static_cast<void*>(sibling));

    // A chain is one base: IDerived and IBase are the same pointer.
    EXPECT_EQ(query<IDerived>(sibling, IID_IDerived), derived);
    EXPECT_EQ(query<IBase>(sibling, IID_IBase), static_cast<IBase*>(derived));
    EXPECT_EQ(query<ISibling>(derived, IID_ISibling), sibling);
    EXPECT_EQ(query<ISibling>(derived, IID_ISibling)->sibling(), 3);
    // IUnknown is the first listed interface's, whichever interface is asked.
    EXPECT_EQ(query<IUnknown>(sibling, IID_IUnknown), static_cast<IUnknown*>(derived));
    EXPECT_EQ(query<IUnknown>(derived, IID_IUnknown), static_cast<IUnknown*>(derived));

    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(derived->QueryInterface(IID_INobody, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(derived->QueryInterface(IID_IBase, nullptr), E_POINTER);

    // Six successful queries took six references, on top of the first.
    EXPECT_EQ(derived->AddRef(), 8u);
    // Counts down from 7 to 1, which leaves one reference.
    for (ULONG left = 7; left > 0; --left) EXPECT_EQ(derived->Release(), left);
    EXPECT_EQ(destroyed, 0);
    // The last release goes through the other base: both share one count, and the whole object is
    // destroyed.
    EXPECT_EQ(sibling->Release(), 0u);
    EXPECT_EQ(destroyed, 1);
}

TEST(ComObject, CountsAcrossThreadsAndGoesOnce) {
    destroyed = 0;
    auto* object = new Object();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([object] {
            // The test keeps its own reference, so the count cannot reach 0 while the threads run.
            // A lost update would show in the final Release or in destroyed.
            for (int i = 0; i < 10000; ++i) {
                object->AddRef();
                object->Release();
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(destroyed, 1);
}

TEST(ComObject, CreateInstanceRefusesAggregationAndUnknownInterfaces) {
    destroyed = 0;
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(platform::com::createInstance<Object>(nullptr, IID_IBase, nullptr), E_POINTER);
    // The outer pointer is just some non-null address with no object behind it, so creation must
    // refuse it without calling it.
    EXPECT_EQ(platform::com::createInstance<Object>(reinterpret_cast<IUnknown*>(&out), IID_IBase, &out),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(platform::com::createInstance<Object>(nullptr, IID_INobody, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(destroyed, 1);  // the refused one did not leak

    ASSERT_EQ(platform::com::createInstance<Object>(nullptr, IID_ISibling, &out), S_OK);
    auto* sibling = static_cast<ISibling*>(out);
    EXPECT_EQ(sibling->sibling(), 3);
    // The caller received the sole reference, so one release ends the object.
    EXPECT_EQ(sibling->Release(), 0u);
    EXPECT_EQ(destroyed, 2);
}

}  // namespace
