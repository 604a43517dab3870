// One island of the four-island test: a user's own problem evolved by sade,
// migrating through quorvel::pagmo::migration with fair_replace{2} behind a
// user-defined r_policy that counts how many of the migrants it was offered
// fair_replace put into the population. Prints one line for the test.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <pagmo/algorithms/sade.hpp>
#include <pagmo/r_policies/fair_replace.hpp>
#include <pagmo/s_policies/select_best.hpp>
#include <quorvel.hpp>
#include <quorvel/pagmo.hpp>
#include <utility>

namespace {

// A user's problem: a tilted valley in 10 dimensions.
struct TValley {
    pagmo::vector_double fitness(const pagmo::vector_double& x) const {
        double f = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            f += (x[i] - 0.5) * (x[i] - 0.5) * static_cast<double>(i + 1) + std::fabs(x[i]);
        }
        return {f};
    }
    std::pair<pagmo::vector_double, pagmo::vector_double> get_bounds() const {
        return {pagmo::vector_double(10, -3.0), pagmo::vector_double(10, 3.0)};
    }
};

// fair_replace{2}, counting the migrants that came out of it in the population.
struct TCounted_Fair_Replace {
    std::shared_ptr<std::size_t> inserted = std::make_shared<std::size_t>(0);
    pagmo::individuals_group_t replace(
        const pagmo::individuals_group_t& inds, const pagmo::vector_double::size_type& nx,
        const pagmo::vector_double::size_type& nix, const pagmo::vector_double::size_type& nobj,
        const pagmo::vector_double::size_type& nec, const pagmo::vector_double::size_type& nic,
        const pagmo::vector_double& tol, const pagmo::individuals_group_t& mig) const {
        auto out = pagmo::fair_replace{2}.replace(inds, nx, nix, nobj, nec, nic, tol, mig);
        for (auto id : std::get<0>(out)) {
            const auto& ids = std::get<0>(mig);
            *inserted += static_cast<std::size_t>(std::count(ids.begin(), ids.end(), id));
        }
        return out;
    }
};

}  // namespace

int main() {
    quorvel::node node;
    node.wait_for_peers(2, std::chrono::seconds(60));
    TCounted_Fair_Replace counted;
    quorvel::pagmo::migration mig{pagmo::select_best{1}, counted};
    pagmo::algorithm algo{pagmo::sade{10, 2, 1, 0.0, 0.0}};
    pagmo::population pop{pagmo::problem{TValley{}}, 20, 3};
    // Long enough for every island to hear from both neighbours and to let
    // fair_replace take at least one migrant while all four run, however the
    // machine schedules them: a migrant that arrives late, after this island
    // has left its neighbours behind, may rightly be refused.
    std::size_t taken = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto unfinished = [&] {
        return (mig.received_by_source().size() < 2 || taken == 0) &&
               std::chrono::steady_clock::now() < deadline;
    };
    for (unsigned round = 0; round < 40 || unfinished(); ++round) {
        pop = algo.evolve(pop);
        taken += mig.exchange(pop);
    }
    std::printf("island taken=%zu counted=%zu received=%llu dropped=%llu sources=%zu best=%.6g\n",
                taken, *counted.inserted, static_cast<unsigned long long>(mig.received()),
                static_cast<unsigned long long>(mig.dropped()), mig.received_by_source().size(),
                pop.champion_f()[0]);
    std::fflush(stdout);
    node.finalize();
}
