// IUnknown for the platform's own COM objects: an interface map answered by QueryInterface and an
// atomic reference count.
//
//   class Moniker final : public ComObject<Moniker, Iface<IMoniker, IID_IMoniker>,
//                                          Iface<IPersistStream, IID_IPersistStream>,
//                                          Iface<IPersist, IID_IPersist>> { ... };
//
// The object inherits every listed interface that no other listed interface derives from, so an
// interface chain (IMoniker : IPersistStream : IPersist) is one base and one vtable. An IID is
// answered through the first listed interface that is or derives from its interface, and
// IID_IUnknown through the first listed one: list the interface that should answer IUnknown first.
#pragma once

#include <atomic>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/com/objbase.h"

namespace platform::com {

// One entry of an interface map: the interface and the IID that asks for it.
template <class Interface, const IID& Iid>
struct Iface {
    using type = Interface;
    static const IID& iid() { return Iid; }
};

namespace detail {

template <class... Ts>
struct TypeList {};

template <class... Lists>
struct Join {
    using type = TypeList<>;
};
template <class... A>
struct Join<TypeList<A...>> {
    using type = TypeList<A...>;
};
template <class... A, class... B, class... More>
struct Join<TypeList<A...>, TypeList<B...>, More...> : Join<TypeList<A..., B...>, More...> {};

template <class I, class... Entries>
inline constexpr bool isBaseOfAnother =
    (... || (std::is_base_of_v<I, typename Entries::type> && !std::is_same_v<I, typename Entries::type>));

// The listed interfaces no other listed interface derives from, in their order.
template <class... Entries>
using DirectInterfaces =
    typename Join<std::conditional_t<isBaseOfAnother<typename Entries::type, Entries...>, TypeList<>,
                                     TypeList<typename Entries::type>>...>::type;

template <class List>
struct Implements;
template <class... Interfaces>
struct Implements<TypeList<Interfaces...>> : Interfaces... {};

// The first listed interface that is or derives from I.
template <class I, class... Entries>
struct PathTo;
template <class I, class First, class... Rest>
struct PathTo<I, First, Rest...>
    : std::conditional_t<std::is_base_of_v<I, typename First::type>, std::type_identity<typename First::type>,
                         PathTo<I, Rest...>> {};

template <class First, class... Rest>
struct FirstOf {
    using type = typename First::type;
};

template <class... Entries, class Object>
void* findInterface(Object* self, REFIID riid) {
    if (riid == IID_IUnknown) return static_cast<IUnknown*>(static_cast<typename FirstOf<Entries...>::type*>(self));
    void* found = nullptr;
    (void)(... || (riid == Entries::iid() &&
                   (found = static_cast<typename Entries::type*>(
                        static_cast<typename PathTo<typename Entries::type, Entries...>::type*>(self)),
                    true)));
    return found;
}

}  // namespace detail

// QueryInterface over an interface map, for objects that keep their own count (a pin that lives
// as long as its filter, say): a reference is taken through self->AddRef() on success.
template <class... Entries, class Object>
HRESULT queryInterfaces(Object* self, REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = detail::findInterface<Entries...>(self, riid);
    if (*object == nullptr) return E_NOINTERFACE;
    self->AddRef();
    return S_OK;
}

// Derived must be final (it is deleted as Derived when the last reference goes).
template <class Derived, class... Entries>
class ComObject : public detail::Implements<detail::DirectInterfaces<Entries...>> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        return queryInterfaces<Entries...>(this, riid, object);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            // Objects the destructor lets go of may still take and drop a reference on this one.
            references_.store(1, std::memory_order_relaxed);
            delete static_cast<Derived*>(this);
        }
        return left;
    }

protected:
    ComObject() = default;
    ~ComObject() = default;

private:
    std::atomic<ULONG> references_{1};
};

// The creation function of a built-in class that cannot be aggregated: a new T asked for riid.
template <class T, class... Args>
HRESULT createInstance(IUnknown* outer, REFIID riid, void** object, Args&&... args) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    T* instance = new (std::nothrow) T(std::forward<Args>(args)...);
    if (instance == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = instance->QueryInterface(riid, object);
    instance->Release();
    return hr;
}

}  // namespace platform::com
