// Private to the HTTP layer: the connections that wait without a request in
// progress (a head not yet whole, kept alive between requests, or lingering
// after the answer), by the order in which they began to wait and by the peer
// address that holds them. At the cap the one to close is the longest waiting
// of the peer holding the most of them, so a source that floods the server
// with sockets pushes out its own, not everyone's that waited a little longer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace vx::http::detail {

template <class T>
class Waiting {
public:
    // A connection of `peer` begins to wait: the key it is known by from now on.
    std::uint64_t add(const std::string& peer, T value) {
        const std::uint64_t key = next_++;
        auto& p = *peers_.try_emplace(peer).first;
        unrank(p);
        p.second.insert(key);
        rank(p);
        entries_.emplace(key, Entry{std::move(value), &p});
        return key;
    }

    // It stops waiting (a head came in, or it closed); unknown keys are ignored.
    void remove(std::uint64_t key) {
        auto it = entries_.find(key);
        if (it == entries_.end()) return;
        Peer& p = *it->second.peer;
        entries_.erase(it);
        unrank(p);
        p.second.erase(key);
        if (p.second.empty()) peers_.erase(peers_.find(p.first));
        else rank(p);
    }

    // The one to close for a newcomer, taken out of the set: the longest
    // waiting of the peer that holds the most (on a tie, the peer whose
    // longest waiting one began first); none when nothing waits.
    std::optional<std::pair<std::uint64_t, T>> take_victim() {
        if (ranking_.empty()) return std::nullopt;
        const std::uint64_t key = ranking_.begin()->second;
        auto it = entries_.find(key);
        std::pair<std::uint64_t, T> out{key, std::move(it->second.value)};
        remove(key);
        return out;
    }

    std::size_t size() const { return entries_.size(); }

private:
    using Peer = std::pair<const std::string, std::set<std::uint64_t>>;  // its keys, the longest waiting first
    struct Entry {
        T value;
        Peer* peer;  // elements of an unordered_map keep their address
    };
    // (how many a peer holds, its longest waiting key): the most first, then the oldest.
    using Rank = std::pair<std::size_t, std::uint64_t>;
    struct Order {
        bool operator()(const Rank& a, const Rank& b) const {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        }
    };

    void rank(const Peer& p) { ranking_.emplace(p.second.size(), *p.second.begin()); }
    void unrank(const Peer& p) {
        if (!p.second.empty()) ranking_.erase(Rank{p.second.size(), *p.second.begin()});
    }

    std::uint64_t next_ = 0;
    std::unordered_map<std::uint64_t, Entry> entries_;
    std::unordered_map<std::string, std::set<std::uint64_t>> peers_;
    std::set<Rank, Order> ranking_;
};

}  // namespace vx::http::detail
