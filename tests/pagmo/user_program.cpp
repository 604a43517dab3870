/*
 * Evolves one rosenbrock population with sade, offers its best individual to the peers after each
 * round while taking in theirs, then prints the best fitness and the number of migrants accepted.
 */
#include <chrono>
#include <cstdio>
#include <pagmo/algorithms/sade.hpp>
#include <pagmo/problems/rosenbrock.hpp>
#include <pagmo/r_policies/fair_replace.hpp>
#include <pagmo/s_policies/select_best.hpp>
#include <quorvel.hpp>
#include <quorvel/pagmo.hpp>

int main() {
    quorvel::node node;  // settings from the working directory, level Error
    node.wait_for_peers(2, std::chrono::seconds(30));  // throws on timeout
    pagmo::problem prob{pagmo::rosenbrock{30}};
    pagmo::algorithm algo{pagmo::sade{30}};
    pagmo::population pop{prob, 40, 7};
    quorvel::pagmo::migration mig{pagmo::select_best{1}, pagmo::fair_replace{2}};
    std::size_t taken = 0;
    for (int round = 0; round < 100; ++round) {
        pop = algo.evolve(pop);
        // fair_replace{2} admits at most two migrants per exchange, so 100 rounds take at most
        // 200.
        taken += mig.exchange(pop);
    }
    std::printf("best %g taken %zu\n", pop.champion_f()[0], taken);
    node.finalize();
}
