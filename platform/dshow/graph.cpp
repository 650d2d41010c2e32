// CLSID_FilterGraph: holds filters, connects their pins directly and moves them through the
// stopped, paused and running states together, downstream filters first, so that a filter is
// ready before its upstream neighbour starts pushing samples. The graph's reference clock counts
// CLOCK_MONOTONIC in 100-ns units.
//
// changeMutex_ serialises whatever changes the graph (filters, connections, state, clock);
// listMutex_ guards only the filter list, so GetState, EnumFilters and FindFilterByName never wait
// for a state change (which may be joining a streaming thread).
#include "platform/dshow/internal.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

using platform::com::ComObject;
using platform::com::Iface;
using platform::dshow::detail::ComPtr;
using platform::dshow::detail::queryInterface;
using platform::dshow::detail::SnapshotEnum;
using platform::dshow::detail::wideString;

using FilterEnum = SnapshotEnum<IEnumFilters, IBaseFilter, IID_IEnumFilters>;

// The fallback clock for graphs in which no filter offers one. CLOCK_MONOTONIC is not moved by
// changes to the wall clock, so setting the system date does not disturb stream times.
class SystemClock final : public ComObject<SystemClock, Iface<IReferenceClock, IID_IReferenceClock>> {
public:
    // S_FALSE when the time has not moved since the previous call.
    HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME* time) override {
        if (time == nullptr) return E_POINTER;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Seconds and nanoseconds both become 100-ns units: 12 s and 345678900 ns give 120000000 +
        // 3456789 = 123456789.
        const REFERENCE_TIME value = REFERENCE_TIME(now.tv_sec) * 10000000 + now.tv_nsec / 100;
        // The exchange stores the new value and fetches the old one in a single step, so threads
        // sharing the clock need no lock. S_FALSE is still a success and the time is valid.
        const REFERENCE_TIME previous = last_.exchange(value);
        *time = value;
        return value == previous ? S_FALSE : S_OK;
    }
    // Nothing here waits on the clock: no advise sinks.
    HRESULT STDMETHODCALLTYPE AdviseTime(REFERENCE_TIME, REFERENCE_TIME, HEVENT, DWORD_PTR* cookie) override {
        if (cookie != nullptr) *cookie = 0;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, HSEMAPHORE, DWORD_PTR* cookie) override {
        if (cookie != nullptr) *cookie = 0;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD_PTR) override { return E_NOTIMPL; }

private:
    std::atomic<REFERENCE_TIME> last_{0};
};

// Returns an empty pointer for a null pin, a failed query or a pin without a filter, so callers
// need one test for all three.
ComPtr<IBaseFilter> filterOfPin(IPin* pin) {
    PIN_INFO info{};
    if (pin == nullptr || FAILED(pin->QueryPinInfo(&info))) return {};
    return ComPtr<IBaseFilter>(info.pFilter, false);  // QueryPinInfo gave the reference
}

// Collects the pins before anything is done with them, so disconnecting one cannot disturb the
// enumeration. Any result other than S_OK ends the walk, and the pins gathered up to then are
// returned.
std::vector<ComPtr<IPin>> pinsOf(IBaseFilter* filter) {
    std::vector<ComPtr<IPin>> pins;
    ComPtr<IEnumPins> enumerator;
    if (FAILED(filter->EnumPins(enumerator.put())) || !enumerator) return pins;
    for (;;) {
        IPin* pin = nullptr;
        ULONG fetched = 0;
        if (enumerator->Next(1, &pin, &fetched) != S_OK || pin == nullptr) break;
        // Next already added a reference for the caller; false makes the ComPtr take it over
        // instead of adding another.
        pins.emplace_back(pin, false);
    }
    return pins;
}

// A filter is known by its IBaseFilter pointer: the one given to AddFilter is the one its pins
// report. (Asking for IUnknown to compare would also work, but base-class filters answer that with
// their non-delegating unknown, which is not an IUnknown to the C++ type system.)
bool sameObject(IBaseFilter* a, IBaseFilter* b) { return a != nullptr && a == b; }

// Filters may still take and drop references to the graph while it tears down: ComObject keeps
// the count off zero during the destructor.
class FilterGraph final
    : public ComObject<FilterGraph, Iface<IGraphBuilder, IID_IGraphBuilder>, Iface<IFilterGraph, IID_IFilterGraph>,
                       Iface<IMediaControl, IID_IMediaControl>, Iface<IDispatch, IID_IDispatch>,
                       Iface<IMediaFilter, IID_IMediaFilter>, Iface<IPersist, IID_IPersist>> {
public:
    // The order matters: filters are stopped while still listed and connected, since stopLocked
    // takes them from filters_ and orders them by their connections. Then the list is emptied,
    // connections are broken, and each filter drops its clock and its pointer to the graph before
    // the last list reference goes.
    ~FilterGraph() {
        std::lock_guard<std::mutex> change(changeMutex_);
        if (state_ != State_Stopped) stopLocked();
        std::vector<Entry> filters;
        {
            std::lock_guard<std::mutex> lock(listMutex_);
            filters.swap(filters_);
        }
        // Connected pins hold each other's filters: break every connection so that they can go.
        for (Entry& entry : filters) disconnectAll(entry.filter.get());
        for (Entry& entry : filters) {
            entry.filter->SetSyncSource(nullptr);
            entry.filter->JoinFilterGraph(nullptr, nullptr);
        }
    }

    // IFilterGraph
    HRESULT STDMETHODCALLTYPE AddFilter(IBaseFilter* filter, LPCWSTR name) override {
        if (filter == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> change(changeMutex_);
        std::u16string base = name != nullptr ? wideString(name) : std::u16string();
        if (base.empty()) base = u"Filter";
        std::u16string unique;
        {
            std::lock_guard<std::mutex> lock(listMutex_);
            for (const Entry& entry : filters_)
                if (sameObject(entry.filter.get(), filter)) return E_INVALIDARG;
            unique = uniqueNameLocked(base);
        }
        const HRESULT hr = filter->JoinFilterGraph(static_cast<IGraphBuilder*>(this), unique.c_str());
        if (FAILED(hr)) return hr;
        {
            std::lock_guard<std::mutex> lock(listMutex_);
            filters_.push_back({ComPtr<IBaseFilter>(filter, true), unique});
        }
        // A latecomer gets the clock the others have. The test is on clockChosen_ and not on
        // clock_, because a null clock may have been chosen on purpose.
        if (clockChosen_) filter->SetSyncSource(clock_.get());
        // A caller who gave no name, or an empty one, gets S_OK whatever name was picked, as there
        // was no request to deviate from.
        return name != nullptr && name[0] != 0 && unique != wideString(name) ? VFW_S_DUPLICATE_NAME : S_OK;
    }

    HRESULT STDMETHODCALLTYPE RemoveFilter(IBaseFilter* filter) override {
        if (filter == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> change(changeMutex_);
        // Takes a reference before the list entry is erased; without it the filter could be
        // destroyed before it is stopped and disconnected below.
        ComPtr<IBaseFilter> removed;
        {
            std::lock_guard<std::mutex> lock(listMutex_);
            for (auto it = filters_.begin(); it != filters_.end(); ++it) {
                if (sameObject(it->filter.get(), filter)) {
                    removed = it->filter;
                    filters_.erase(it);
                    break;
                }
            }
        }
        if (!removed) return VFW_E_NOT_FOUND;
        // The filter is stopped before its connections are broken, so that it is not streaming
        // through a pin as it loses its peer. It leaves the graph last.
        if (state_ != State_Stopped) removed->Stop();
        disconnectAll(removed.get());
        removed->SetSyncSource(nullptr);
        removed->JoinFilterGraph(nullptr, nullptr);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE EnumFilters(IEnumFilters** filters) override {
        if (filters == nullptr) return E_POINTER;
        // The enumerator works on a copy holding its own references. Filters added or removed
        // later do not affect it, and a removed one stays alive until the enumerator lets go.
        FilterEnum::Items items;
        {
            std::lock_guard<std::mutex> lock(listMutex_);
            for (const Entry& entry : filters_) items.push_back(entry.filter);
        }
        return FilterEnum::create(std::move(items), filters);
    }

    HRESULT STDMETHODCALLTYPE FindFilterByName(LPCWSTR name, IBaseFilter** filter) override {
        if (name == nullptr || filter == nullptr) return E_POINTER;
        *filter = nullptr;
        const std::u16string wanted = wideString(name);
        // The lock is held through AddRef; otherwise a concurrent RemoveFilter could drop the last
        // reference between the match and the AddRef.
        std::lock_guard<std::mutex> lock(listMutex_);
        for (const Entry& entry : filters_) {
            if (entry.name == wanted) {
                *filter = entry.filter.get();
                (*filter)->AddRef();
                return S_OK;
            }
        }
        return VFW_E_NOT_FOUND;
    }

    HRESULT STDMETHODCALLTYPE ConnectDirect(IPin* output, IPin* input, const AM_MEDIA_TYPE* type) override {
        if (output == nullptr || input == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> change(changeMutex_);
        const HRESULT hr = checkPinsLocked(output, input);
        if (FAILED(hr)) return hr;
        // The output pin drives the connection and calls the input pin itself. A null type leaves
        // the choice of media type to the two pins.
        return output->Connect(input, type);
    }

    // Accepts either end of a connection and works out which pin is the output. All checks come
    // before the first Disconnect, so a refused call leaves the connection intact.
    HRESULT STDMETHODCALLTYPE Reconnect(IPin* pin) override {
        if (pin == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> change(changeMutex_);
        ComPtr<IPin> peer;
        if (FAILED(pin->ConnectedTo(peer.put())) || !peer) return VFW_E_NOT_CONNECTED;
        PIN_DIRECTION direction = PINDIR_INPUT;
        if (FAILED(pin->QueryDirection(&direction))) return E_FAIL;
        IPin* output = direction == PINDIR_OUTPUT ? pin : peer.get();
        IPin* input = direction == PINDIR_OUTPUT ? peer.get() : pin;
        HRESULT hr = checkPinsLocked(output, input);
        if (FAILED(hr)) return hr;
        hr = output->Disconnect();
        if (FAILED(hr)) return hr;
        input->Disconnect();
        // The null type makes the pins negotiate afresh instead of reusing the old format. If they
        // no longer agree, both stay disconnected and the caller gets the error.
        return output->Connect(input, nullptr);
    }

    // Acts on the given pin alone. The other end keeps its own record of the connection and needs
    // a call of its own.
    HRESULT STDMETHODCALLTYPE Disconnect(IPin* pin) override {
        if (pin == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> change(changeMutex_);
        return pin->Disconnect();
    }

    HRESULT STDMETHODCALLTYPE SetDefaultSyncSource() override {
        std::lock_guard<std::mutex> change(changeMutex_);
        // Clock changes are refused outside the stopped state, because start_ and
        // pausedStreamTime_ were measured on the current clock and mean nothing on another.
        if (state_ != State_Stopped) return VFW_E_NOT_STOPPED;
        return chooseDefaultClockLocked();
    }

    // IGraphBuilder: only direct connections; there is no automatic graph building here.
    HRESULT STDMETHODCALLTYPE Connect(IPin* output, IPin* input) override { return ConnectDirect(output, input, nullptr); }
    HRESULT STDMETHODCALLTYPE Render(IPin*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RenderFile(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddSourceFilter(LPCWSTR, LPCWSTR, IBaseFilter** filter) override {
        if (filter != nullptr) *filter = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetLogFile(DWORD_PTR) override { return E_NOTIMPL; }
    // No graph building takes place that could be aborted, so this succeeds without effect, and
    // the next method tells filters to carry on.
    HRESULT STDMETHODCALLTYPE Abort() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ShouldOperationContinue() override { return S_OK; }

    // IDispatch
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    // IMediaControl (Stop and Pause are shared with IMediaFilter)
    HRESULT STDMETHODCALLTYPE Run() override {
        // changeMutex_ is not recursive. The public methods take it and call the Locked helpers,
        // which must not call back into public methods that lock it.
        std::lock_guard<std::mutex> change(changeMutex_);
        return runLocked(false, 0);
    }
    HRESULT STDMETHODCALLTYPE Pause() override {
        std::lock_guard<std::mutex> change(changeMutex_);
        return pauseLocked();
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        std::lock_guard<std::mutex> change(changeMutex_);
        return stopLocked();
    }
    HRESULT STDMETHODCALLTYPE GetState(LONG milliseconds, OAFilterState* state) override {
        if (state == nullptr) return E_POINTER;
        FILTER_STATE current = State_Stopped;
        // Takes no changeMutex_, so the state can be asked for while another thread is inside Run,
        // Pause or Stop. The state is stored even when a filter reports an error.
        const HRESULT hr = stateOf(DWORD(milliseconds), current);
        *state = OAFilterState(current);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE RenderFile(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddSourceFilter(BSTR, IDispatch** unknown) override {
        if (unknown != nullptr) *unknown = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_FilterCollection(IDispatch** unknown) override {
        if (unknown != nullptr) *unknown = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_RegFilterCollection(IDispatch** unknown) override {
        if (unknown != nullptr) *unknown = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE StopWhenReady() override {
        // Pausing and stopping happen under one lock, so no other state change gets in between. An
        // error from the pause outranks the result of the stop.
        std::lock_guard<std::mutex> change(changeMutex_);
        const HRESULT hr = pauseLocked();
        const HRESULT stopped = stopLocked();
        return FAILED(hr) ? hr : stopped;
    }

    // IMediaFilter
    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* classId) override {
        if (classId == nullptr) return E_POINTER;
        *classId = CLSID_FilterGraph;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME start) override {
        std::lock_guard<std::mutex> change(changeMutex_);
        return runLocked(true, start);
    }
    HRESULT STDMETHODCALLTYPE GetState(DWORD milliseconds, FILTER_STATE* state) override {
        if (state == nullptr) return E_POINTER;
        return stateOf(milliseconds, *state);
    }
    HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock* clock) override {
        std::lock_guard<std::mutex> change(changeMutex_);
        if (state_ != State_Stopped) return VFW_E_NOT_STOPPED;
        // The graph adds its own reference. A null clock is accepted and counts as a choice, so a
        // later Pause does not replace it with a default.
        clock_ = ComPtr<IReferenceClock>(clock, true);
        clockChosen_ = true;
        distributeClockLocked();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock** clock) override {
        if (clock == nullptr) return E_POINTER;
        // clock_ is guarded by changeMutex_, so unlike GetState this call can wait for a state
        // change in progress.
        std::lock_guard<std::mutex> change(changeMutex_);
        *clock = clock_.get();
        if (*clock != nullptr) (*clock)->AddRef();
        return S_OK;
    }

private:
    struct Entry {
        ComPtr<IBaseFilter> filter;
        std::u16string name;
    };

    // The caller holds listMutex_. A free name is returned as it is, cut to MAX_FILTER_NAME - 1
    // characters; a taken one gets a number, so a second "Filter" becomes "Filter 0001".
    std::u16string uniqueNameLocked(const std::u16string& base) const {
        auto taken = [this](const std::u16string& name) {
            for (const Entry& entry : filters_)
                if (entry.name == name) return true;
            return false;
        };
        std::u16string stem = base.substr(0, MAX_FILTER_NAME - 1);
        if (!taken(stem)) return stem;
        // Makes room for the five characters of the suffix, a space and four digits. With
        // MAX_FILTER_NAME at 128, 122 characters of the name remain and the result has at most
        // 127, plus the terminator.
        stem = base.substr(0, MAX_FILTER_NAME - 1 - 5);
        for (unsigned n = 1;; ++n) {
            char digits[16];
            std::snprintf(digits, sizeof digits, " %04u", n % 10000);
            std::u16string candidate = stem;
            for (const char* c = digits; *c != 0; ++c) candidate += char16_t(*c);
            // The bound on n ends the search once each four-digit suffix has been tried; the
            // candidate is then returned even if it is taken.
            if (!taken(candidate) || n > 10000) return candidate;
        }
    }

    // Here Locked refers to changeMutex_. This method takes listMutex_ itself, so calling it with
    // that mutex held would deadlock, whereas uniqueNameLocked expects it to be held.
    bool inGraphLocked(IBaseFilter* filter) {
        std::lock_guard<std::mutex> lock(listMutex_);
        for (const Entry& entry : filters_)
            if (sameObject(entry.filter.get(), filter)) return true;
        return false;
    }

    // Both connection paths go through here. Connections change only while the graph is stopped,
    // and both pins must belong to filters in this graph, which also rejects pins whose filter
    // cannot be determined.
    HRESULT checkPinsLocked(IPin* output, IPin* input) {
        if (state_ != State_Stopped) return VFW_E_NOT_STOPPED;
        ComPtr<IBaseFilter> upstream = filterOfPin(output);
        ComPtr<IBaseFilter> downstream = filterOfPin(input);
        if (!upstream || !downstream || !inGraphLocked(upstream.get()) || !inGraphLocked(downstream.get()))
            return VFW_E_NOT_IN_GRAPH;
        // Each direction starts as the wrong one, so a pin that reports success without setting it
        // is still rejected.
        PIN_DIRECTION outDirection = PINDIR_INPUT, inDirection = PINDIR_OUTPUT;
        if (FAILED(output->QueryDirection(&outDirection)) || FAILED(input->QueryDirection(&inDirection)) ||
            outDirection != PINDIR_OUTPUT || inDirection != PINDIR_INPUT)
            return VFW_E_INVALID_DIRECTION;
        return S_OK;
    }

    // Both ends are disconnected because each holds its own reference to the other. The ComPtr
    // keeps the peer alive between the two calls, and pins without a connection are skipped.
    static void disconnectAll(IBaseFilter* filter) {
        for (const ComPtr<IPin>& pin : pinsOf(filter)) {
            ComPtr<IPin> peer;
            if (SUCCEEDED(pin->ConnectedTo(peer.put())) && peer) {
                peer->Disconnect();
                pin->Disconnect();
            }
        }
    }

    // Filters ordered downstream first: every filter comes after all filters its outputs feed.
    std::vector<ComPtr<IBaseFilter>> orderedFilters() {
        // Works on a copy of the list so that the pin queries below run without listMutex_. The
        // copy also keeps alive the filters to which visited holds plain pointers.
        std::vector<ComPtr<IBaseFilter>> all;
        {
            std::lock_guard<std::mutex> lock(listMutex_);
            for (const Entry& entry : filters_) all.push_back(entry.filter);
        }
        std::vector<ComPtr<IBaseFilter>> order;
        std::vector<IBaseFilter*> visited;
        // Depth-first walk that appends a filter after those its outputs lead to. With a source
        // feeding a transform feeding a renderer, visiting the source first still yields renderer,
        // transform, source. It is a std::function because the lambda calls itself.
        std::function<void(const ComPtr<IBaseFilter>&)> visit = [&](const ComPtr<IBaseFilter>& filter) {
            if (std::find(visited.begin(), visited.end(), filter.get()) != visited.end()) return;
            // Marked before descending, not after: a filter reached by two branches is listed
            // once, and a loop of connections ends instead of recursing forever.
            visited.push_back(filter.get());
            for (const ComPtr<IPin>& pin : pinsOf(filter.get())) {
                PIN_DIRECTION direction = PINDIR_INPUT;
                ComPtr<IPin> peer;
                if (FAILED(pin->QueryDirection(&direction)) || direction != PINDIR_OUTPUT) continue;
                if (FAILED(pin->ConnectedTo(peer.put())) || !peer) continue;
                ComPtr<IBaseFilter> next = filterOfPin(peer.get());
                // Maps the neighbour back to a member of the list, so a connection leading to a
                // filter outside the graph is not followed.
                for (const ComPtr<IBaseFilter>& member : all)
                    if (next && sameObject(member.get(), next.get())) visit(member);
            }
            order.push_back(filter);
        };
        for (const ComPtr<IBaseFilter>& filter : all) visit(filter);
        return order;
    }

    void distributeClockLocked() {
        std::lock_guard<std::mutex> lock(listMutex_);
        for (const Entry& entry : filters_) entry.filter->SetSyncSource(clock_.get());
    }

    // A clock offered by one of the filters, else the system clock.
    HRESULT chooseDefaultClockLocked() {
        ComPtr<IReferenceClock> chosen;
        {
            std::lock_guard<std::mutex> lock(listMutex_);
            // Filters are asked in the order they were added, and the first to offer a clock wins.
            for (const Entry& entry : filters_) {
                chosen = queryInterface<IReferenceClock>(entry.filter.get(), IID_IReferenceClock);
                if (chosen) break;
            }
        }
        if (!chosen) {
            auto* clock = new (std::nothrow) SystemClock();
            if (clock == nullptr) return E_OUTOFMEMORY;
            chosen = ComPtr<IReferenceClock>(clock, false);
        }
        clock_ = chosen;
        clockChosen_ = true;
        distributeClockLocked();
        return S_OK;
    }

    REFERENCE_TIME clockNow() {
        REFERENCE_TIME now = 0;
        // Without a clock, or with one that fails, the time counts as 0, so the arithmetic on
        // stream times still works. S_FALSE from GetTime is a success and keeps its value.
        if (clock_ && FAILED(clock_->GetTime(&now))) now = 0;
        return now;
    }

    // Also the first half of a start: runLocked passes through here from the stopped state, so
    // filters go from stopped to paused to running and a clock has been settled before the first
    // sample.
    HRESULT pauseLocked() {
        if (state_ == State_Paused) return S_OK;
        if (state_ == State_Stopped && !clockChosen_) {
            const HRESULT hr = chooseDefaultClockLocked();
            if (FAILED(hr)) return hr;
        }
        HRESULT result = S_OK;
        for (const ComPtr<IBaseFilter>& filter : orderedFilters()) {
            const HRESULT hr = filter->Pause();
            if (FAILED(hr)) {
                // A graph must not stay half paused, so one failure stops every filter. The
                // filter's error is returned, not the outcome of the stop.
                stopLocked();
                return hr;
            }
            // A success code such as S_FALSE, for a transition still under way, is passed on; if
            // several filters give one, the last is kept.
            if (hr != S_OK) result = hr;
        }
        // Remembers how far the stream got. With start_ at 1000 and a pause at 1600 this stores
        // 600; pausing from the stopped state leaves it at the 0 set by stopLocked.
        if (state_ == State_Running) pausedStreamTime_ = clockNow() - start_;
        state_ = State_Paused;
        return result;
    }

    HRESULT runLocked(bool startGiven, REFERENCE_TIME start) {
        if (state_ == State_Running) return S_OK;
        if (state_ == State_Stopped) {
            const HRESULT hr = pauseLocked();
            if (FAILED(hr)) return hr;
        }
        // Stream time goes on from where a pause left it.
        const REFERENCE_TIME begin = startGiven ? start : clockNow() - pausedStreamTime_;
        HRESULT result = S_OK;
        for (const ComPtr<IBaseFilter>& filter : orderedFilters()) {
            const HRESULT hr = filter->Run(begin);
            if (FAILED(hr)) {
                stopLocked();
                return hr;
            }
            if (hr != S_OK) result = hr;
        }
        // Set once all filters are running, so GetState reports the previous state until then, and
        // a failed start does not replace start_.
        start_ = begin;
        state_ = State_Running;
        return result;
    }

    // Has no shortcut for a graph already stopped, because the failure paths call it while state_
    // still holds the old state and some filters have moved on.
    HRESULT stopLocked() {
        HRESULT result = S_OK;
        for (const ComPtr<IBaseFilter>& filter : orderedFilters()) {
            const HRESULT hr = filter->Stop();
            // Carries on after a failure so that the remaining filters are stopped as well; the
            // first error is the one returned.
            if (FAILED(hr) && SUCCEEDED(result)) result = hr;
        }
        state_ = State_Stopped;
        pausedStreamTime_ = 0;
        return result;
    }

    // Filters are asked without a lock held, as each may block until its transition completes. The
    // timeout applies to each in turn: three filters with 100 ms may take 300 ms.
    HRESULT stateOf(DWORD milliseconds, FILTER_STATE& state) {
        state = state_.load();
        std::vector<ComPtr<IBaseFilter>> filters;
        {
            std::lock_guard<std::mutex> lock(listMutex_);
            for (const Entry& entry : filters_) filters.push_back(entry.filter);
        }
        HRESULT result = S_OK;
        for (const ComPtr<IBaseFilter>& filter : filters) {
            FILTER_STATE own = State_Stopped;
            const HRESULT hr = filter->GetState(milliseconds, &own);
            if (FAILED(hr)) return hr;
            if (hr != S_OK) result = hr;  // e.g. VFW_S_STATE_INTERMEDIATE
        }
        return result;
    }

    // Where both mutexes are needed, changeMutex_ is taken first and listMutex_ second; the
    // opposite order could deadlock.
    std::mutex changeMutex_;
    std::mutex listMutex_;
    std::vector<Entry> filters_;
    // Written under changeMutex_ but atomic, because stateOf reads it without that lock.
    std::atomic<FILTER_STATE> state_{State_Stopped};
    ComPtr<IReferenceClock> clock_;
    // Tells "no clock decided yet" from "a null clock was set"; only the former makes pauseLocked
    // pick a default.
    bool clockChosen_ = false;
    // Clock time at which stream time was 0 for the current run; meaningful while the graph is
    // running.
    REFERENCE_TIME start_ = 0;
    // Stream time reached at the last pause, in 100-ns units; stopping resets it to 0.
    REFERENCE_TIME pausedStreamTime_ = 0;
};

const platform::com::BuiltinClass filterGraphClass(CLSID_FilterGraph, platform::com::createInstance<FilterGraph>);

}  // namespace
