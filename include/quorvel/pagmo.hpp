/**
 * @file quorvel/pagmo.hpp
 * @brief Migration between pagmo2 populations in separate processes.
 *
 * What pagmo's archipelago does between its islands, done between
 * processes over the library: after each evolve call, the s_policy picks
 * emigrants, which go to every peer; what the peers sent is handed to the
 * r_policy, which decides what replaces whom. Both decisions are pagmo's
 * own select() and replace() calls, so any user-defined policy works, and
 * so do multi-objective and constrained problems.
 *
 * @code
 * quorvel::node node;
 * node.wait_for_peers(2, std::chrono::seconds(30));
 * quorvel::pagmo::migration mig{pagmo::select_best{1}, pagmo::fair_replace{1}};
 * pop = quorvel::pagmo::evolve(algo, std::move(pop), 100, mig);
 * node.finalize();
 * @endcode
 *
 * On the wire a migrant is one candidate payload: its decision vector, then
 * its whole fitness vector (objectives, equality constraints, inequality
 * constraints), so nx + nf values; the generation is the number of the
 * sender's exchange, counted from 1 (generation 0 is left to greetings). A payload of another
 * length, or with a decision vector outside the problem's bounds, a non-integer integer part or a
 * value that is not finite, or a fitness that is NaN, is no migrant of this problem: it is dropped
 * and counted (dropped()), never inserted.
 *
 * As in pagmo's archipelago, an island offers the r_policy the latest
 * emigrants of each peer: of several groups a peer sent since the last
 * exchange, the one with the highest generation. Broadcast migration offers
 * those of every peer together; point-to-point migration those of one peer
 * drawn at random among the peers that sent. A migrant gets a fresh
 * individual ID on arrival (IDs are local to a population).
 *
 * Needs pagmo2 (Debian's libpagmo-dev) and quorvel.hpp; link -lquorvel
 * -lpagmo. One migration object per population; not thread safe.
 */
#ifndef QUORVEL_PAGMO_HPP
#define QUORVEL_PAGMO_HPP

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <pagmo/algorithm.hpp>
#include <pagmo/archipelago.hpp>
#include <pagmo/population.hpp>
#include <pagmo/problem.hpp>
#include <pagmo/r_policies/fair_replace.hpp>
#include <pagmo/r_policy.hpp>
#include <pagmo/s_policies/select_best.hpp>
#include <pagmo/s_policy.hpp>
#include <pagmo/types.hpp>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "../quorvel.hpp"

namespace quorvel {
namespace pagmo {

/** Where immigrants come from: pagmo's own migration_type. broadcast: from
 * every peer that sent; p2p: from one peer, drawn at random among those
 * that sent. */
using migration_type = ::pagmo::migration_type;

/** Migration of one pagmo population with the peers of this process's node. */
class migration {
  public:
    /** select_best{1}, fair_replace{1}, broadcast: pagmo's archipelago defaults. */
    migration() : migration(::pagmo::select_best{1}, ::pagmo::fair_replace{1}) {}

    /**
     * @p select and @p replace are a pagmo::s_policy and pagmo::r_policy or
     * any user-defined policy either can be built from. @p seed draws the
     * migrants' IDs and the point-to-point source.
     */
    template <class S, class R>
    migration(S&& select, R&& replace, migration_type type = migration_type::broadcast,
              unsigned seed = std::random_device{}())
        : mSelect(std::forward<S>(select)),
          mReplace(std::forward<R>(replace)),
          mType(type),
          mRandom(seed) {}

    /**
     * Sends the individuals the s_policy selects from @p pop to every
     * operating outbound peer, then lets the r_policy replace individuals of
     * @p pop with what the peers sent. Returns how many migrants the
     * r_policy put into the population. Throws quorvel::error when the
     * library refuses a call, and what pagmo throws for a policy's fault.
     */
    std::size_t exchange(::pagmo::population& pop) {
        emigrate(pop);
        return immigrate(pop);
    }

    /** Migrants sent, payloads received, migrants taken in, payloads dropped. */
    std::uint64_t sent() const noexcept { return mSent; }
    std::uint64_t received() const noexcept { return mReceived; }
    std::uint64_t taken() const noexcept { return mTaken; }
    std::uint64_t dropped() const noexcept { return mDropped; }
    /** Payloads received per source, keyed by the source's text (to_string()). */
    const std::map<std::string, std::uint64_t>& received_by_source() const noexcept {
        return mReceived_By_Source;
    }
    /** Completed exchanges: the generation of the next emigrants. */
    std::uint64_t exchanges() const noexcept { return mExchanges; }

    const ::pagmo::s_policy& get_s_policy() const noexcept { return mSelect; }
    const ::pagmo::r_policy& get_r_policy() const noexcept { return mReplace; }
    migration_type get_migration_type() const noexcept { return mType; }

  private:
    struct sizes {
        std::size_t nx, nix, nobj, nec, nic, nf;
        ::pagmo::vector_double tol;
    };
    static sizes sizes_of(const ::pagmo::problem& prob) {
        return {prob.get_nx(),  prob.get_nix(), prob.get_nobj(), prob.get_nec(),
                prob.get_nic(), prob.get_nf(),  prob.get_c_tol()};
    }
    static ::pagmo::individuals_group_t group_of(const ::pagmo::population& pop) {
        return {pop.get_ID(), pop.get_x(), pop.get_f()};
    }

    void emigrate(const ::pagmo::population& pop) {
        const sizes s = sizes_of(pop.get_problem());
        const auto chosen = mSelect.select(group_of(pop), s.nx, s.nix, s.nobj, s.nec, s.nic, s.tol);
        const auto& xs = std::get<1>(chosen);
        const auto& fs = std::get<2>(chosen);
        for (std::size_t i = 0; i < xs.size(); ++i) {
            mOutgoing.assign(xs[i].begin(), xs[i].end());
            mOutgoing.insert(mOutgoing.end(), fs[i].begin(), fs[i].end());
            check(quorvel_broadcast_candidate(mOutgoing.data(), mOutgoing.size(), mExchanges + 1,
                                              &own_guid()),
                  "quorvel_broadcast_candidate");
            ++mSent;
        }
        ++mExchanges;
    }

    // Whether `values` is a migrant of `prob`: the right length, a finite
    // decision vector within the bounds (whole numbers in the integer
    // part) and a fitness without NaN.
    static bool fits(const ::pagmo::problem& prob, const sizes& s,
                     const std::vector<double>& values) {
        if (values.size() != s.nx + s.nf) return false;
        const auto& lower = prob.get_lb();
        const auto& upper = prob.get_ub();
        for (std::size_t i = 0; i < s.nx; ++i) {
            const double v = values[i];
            if (!std::isfinite(v) || v < lower[i] || v > upper[i]) return false;
            if (i >= s.nx - s.nix && v != std::floor(v)) return false;
        }
        for (std::size_t i = s.nx; i < values.size(); ++i) {
            if (std::isnan(values[i])) return false;
        }
        return true;
    }

    struct arrival {
        std::uint64_t generation = 0;
        std::vector<std::vector<double>> migrants;
    };

    // The latest group of each source among what is waiting, keyed by the
    // source's text.
    std::map<std::string, arrival> collect(const ::pagmo::problem& prob, const sizes& s) {
        std::map<std::string, arrival> by_source;
        // The queues keep at most 10 payloads per source, so this bound
        // only stops a flood of new sources from holding the optimiser.
        for (int taken = 0; taken < kMax_Pops; ++taken) {
            if (!detail::pop_into(quorvel_pop_foreign_candidate, "quorvel_pop_foreign_candidate",
                                  mIncoming)) {
                break;
            }
            ++mReceived;
            std::string source = to_string(mIncoming.source);
            ++mReceived_By_Source[source];
            if (!fits(prob, s, mIncoming.values)) {
                ++mDropped;
                continue;
            }
            arrival& a = by_source[std::move(source)];
            if (a.migrants.empty() || mIncoming.generation > a.generation) {
                a.migrants.clear();
                a.generation = mIncoming.generation;
            } else if (mIncoming.generation < a.generation) {
                continue;  // an older group of this source: superseded
            }
            a.migrants.push_back(mIncoming.values);
        }
        return by_source;
    }

    std::size_t immigrate(::pagmo::population& pop) {
        const ::pagmo::problem& prob = pop.get_problem();
        const sizes s = sizes_of(prob);
        auto by_source = collect(prob, s);
        if (by_source.empty() || pop.size() == 0) return 0;
        if (mType == migration_type::p2p) {
            auto pick = by_source.begin();
            std::advance(pick,
                         static_cast<std::ptrdiff_t>(std::uniform_int_distribution<std::size_t>(
                             0, by_source.size() - 1)(mRandom)));
            auto one = std::move(*pick);
            by_source.clear();
            by_source.insert(std::move(one));
        }
        ::pagmo::individuals_group_t migrants;
        std::vector<unsigned long long> fresh;
        const auto& ids = pop.get_ID();
        for (auto& [source, a] : by_source) {
            (void)source;
            for (auto& values : a.migrants) {
                unsigned long long id = mRandom();
                while (std::find(ids.begin(), ids.end(), id) != ids.end() ||
                       std::find(fresh.begin(), fresh.end(), id) != fresh.end()) {
                    id = mRandom();
                }
                fresh.push_back(id);
                std::get<0>(migrants).push_back(id);
                const auto split = values.begin() + static_cast<std::ptrdiff_t>(s.nx);
                std::get<1>(migrants).emplace_back(values.begin(), split);
                std::get<2>(migrants).emplace_back(split, values.end());
            }
        }
        const auto result =
            mReplace.replace(group_of(pop), s.nx, s.nix, s.nobj, s.nec, s.nic, s.tol, migrants);
        std::size_t taken = 0;
        for (std::size_t i = 0; i < std::get<0>(result).size(); ++i) {
            const auto& x = std::get<1>(result)[i];
            const auto& f = std::get<2>(result)[i];
            if (std::find(fresh.begin(), fresh.end(), std::get<0>(result)[i]) != fresh.end()) {
                ++taken;
            }
            if (x != pop.get_x()[i] || f != pop.get_f()[i]) pop.set_xf(i, x, f);
        }
        mTaken += taken;
        return taken;
    }

    const GUID& own_guid() {
        // Drawn by quorvel_start; read once it is there.
        static const GUID zero{};
        if (same_guid(mGuid, zero)) mGuid = detail::local_guid();
        return mGuid;
    }

    static constexpr int kMax_Pops = 4096;

    ::pagmo::s_policy mSelect;
    ::pagmo::r_policy mReplace;
    migration_type mType;
    std::mt19937_64 mRandom;
    GUID mGuid{};
    std::vector<double> mOutgoing;
    payload mIncoming;
    std::map<std::string, std::uint64_t> mReceived_By_Source;
    std::uint64_t mSent = 0, mReceived = 0, mTaken = 0, mDropped = 0, mExchanges = 0;
};

/**
 * The usual loop: @p rounds times, one evolve call of @p algo (a whole
 * round: as many generations as the algorithm was made with), then one
 * exchange. Returns the evolved population; the migration object keeps the
 * counts.
 */
inline ::pagmo::population evolve(const ::pagmo::algorithm& algo, ::pagmo::population pop,
                                  unsigned rounds, migration& mig) {
    for (unsigned round = 0; round < rounds; ++round) {
        pop = algo.evolve(pop);
        mig.exchange(pop);
    }
    return pop;
}

}  // namespace pagmo
}  // namespace quorvel

#endif  // QUORVEL_PAGMO_HPP
