// quorvel::pagmo::migration on one node whose broadcasts come back into its
// own queue (loopback switch on): what reaches the r_policy, from which
// sources, and what never enters a population. Payloads under other source
// GUIDs stand for the peers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <pagmo/algorithm.hpp>
#include <pagmo/algorithms/sade.hpp>
#include <pagmo/population.hpp>
#include <pagmo/problem.hpp>
#include <pagmo/r_policies/fair_replace.hpp>
#include <pagmo/s_policies/select_best.hpp>
#include <quorvel.hpp>
#include <quorvel/pagmo.hpp>
#include <utility>
#include <vector>

#include "free_port.h"
#include "loopback_directory.h"

namespace {

using pagmo::individuals_group_t;
using pagmo::vector_double;

// A user's problem of any shape: `nobj` objectives, `nec` equality and
// `nic` inequality constraints, `nix` integer variables at the end, the
// box [-5, 5]. The objectives are shifted sums of squares.
struct TShaped_Problem {
    std::size_t nx = 3, nix = 0, nobj = 1, nec = 0, nic = 0;
    vector_double fitness(const vector_double& x) const {
        vector_double f;
        for (std::size_t k = 0; k < nobj; ++k) {
            double sum = 0;
            for (double v : x) sum += (v - static_cast<double>(k)) * (v - static_cast<double>(k));
            f.push_back(sum);
        }
        for (std::size_t k = 0; k < nec; ++k) f.push_back(x[0] - 1.0);
        for (std::size_t k = 0; k < nic; ++k) f.push_back(x[1] - 2.0);
        return f;
    }
    std::pair<vector_double, vector_double> get_bounds() const {
        return {vector_double(nx, -5.0), vector_double(nx, 5.0)};
    }
    vector_double::size_type get_nobj() const { return nobj; }
    vector_double::size_type get_nec() const { return nec; }
    vector_double::size_type get_nic() const { return nic; }
    vector_double::size_type get_nix() const { return nix; }
};

// Selects nobody, so that only the payloads a test sends arrive.
struct TSelect_None {
    individuals_group_t select(const individuals_group_t&, const vector_double::size_type&,
                               const vector_double::size_type&, const vector_double::size_type&,
                               const vector_double::size_type&, const vector_double::size_type&,
                               const vector_double&) const {
        return {};
    }
};

// Keeps the population and records the migrants it was offered.
struct TRecord_Offer {
    std::shared_ptr<std::vector<individuals_group_t>> offers =
        std::make_shared<std::vector<individuals_group_t>>();
    individuals_group_t replace(const individuals_group_t& inds, const vector_double::size_type&,
                                const vector_double::size_type&, const vector_double::size_type&,
                                const vector_double::size_type&, const vector_double::size_type&,
                                const vector_double&, const individuals_group_t& mig) const {
        offers->push_back(mig);
        return inds;
    }
};

const GUID Peer_A{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
const GUID Peer_B{0xAAAAAAAA, 0xBBBB, 0xCCCC, {9, 10, 11, 12, 13, 14, 15, 16}};
const GUID Peer_C{0x12345678, 0x9ABC, 0xDEF0, {1, 1, 2, 3, 5, 8, 13, 21}};

void Send(const std::vector<double>& values, std::uint64_t generation, const GUID& source) {
    quorvel::check(quorvel_broadcast_candidate(values.data(), values.size(), generation, &source),
                   "send");
}

class Migration : public testing::Test {
  protected:
    quorvel::node mNode{quorvel::log_level::none, "127.0.0.1", test_support::Free_Port()};
};

TEST_F(Migration, Emigrants_Travel_As_Decision_Vector_Then_Whole_Fitness) {
    // One objective, one equality and two inequality constraints: nf = 4
    // values after x.
    TShaped_Problem shape;
    shape.nec = 1;
    shape.nic = 2;
    pagmo::population pop{pagmo::problem{shape}, 12, 3};
    TRecord_Offer record;
    quorvel::pagmo::migration mig{pagmo::select_best{2}, record};
    EXPECT_EQ(mig.exchange(pop), 0u);
    EXPECT_EQ(mig.sent(), 2u);
    ASSERT_EQ(record.offers->size(), 1u);
    const auto& offered = record.offers->front();
    ASSERT_EQ(std::get<1>(offered).size(), 2u);
    const auto chosen = pagmo::select_best{2}.select({pop.get_ID(), pop.get_x(), pop.get_f()}, 3, 0,
                                                     1, 1, 2, pop.get_problem().get_c_tol());
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(std::get<1>(offered)[i], std::get<1>(chosen)[i]);
        EXPECT_EQ(std::get<2>(offered)[i], std::get<2>(chosen)[i]);
        EXPECT_EQ(std::get<2>(offered)[i].size(), 4u);
    }
    EXPECT_EQ(mig.dropped(), 0u);
}

TEST_F(Migration, Payloads_That_Are_No_Migrant_Of_The_Problem_Are_Dropped_And_Counted) {
    TShaped_Problem shape;
    shape.nix = 1;  // the last variable is an integer
    pagmo::population pop{pagmo::problem{shape}, 8, 5};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct TCase {
        const char* what;
        std::vector<double> values;  // x (3) then f (1)
    };
    const std::vector<TCase> cases = {
        {"one value short", {0, 0, 0}},
        {"one value long", {0, 0, 0, 0, 0}},
        {"outside the box", {0, 5.5, 0, 0}},
        {"not finite", {inf, 0, 0, 0}},
        {"a fraction in the integer part", {0, 0, 0.5, 0}},
        {"fitness NaN", {0, 0, 0, nan}},
    };
    quorvel::pagmo::migration mig{TSelect_None{}, pagmo::fair_replace{8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = mig.dropped();
        Send(c.values, 1, Peer_A);
        // Each would be the best individual by far if it were inserted.
        EXPECT_EQ(mig.exchange(pop), 0u);
        EXPECT_EQ(mig.dropped(), before + 1);
        for (const auto& x : pop.get_x())
            EXPECT_NE(x, vector_double(c.values.begin(), c.values.begin() + 3));
    }
    // A migrant of the problem is taken.
    Send({0, 0, 1, -1.0}, 1, Peer_A);
    EXPECT_EQ(mig.exchange(pop), 1u);
    EXPECT_EQ(pop.champion_f()[0], -1.0);
    EXPECT_EQ(mig.received(), cases.size() + 1);
    EXPECT_EQ(mig.received_by_source().at(quorvel::to_string(Peer_A)), cases.size() + 1);
}

TEST_F(Migration, Each_Peer_Offers_Its_Latest_Emigrants_And_P2p_Only_One_Peers) {
    pagmo::population pop{pagmo::problem{TShaped_Problem{}}, 6, 2};
    struct TCase {
        pagmo::migration_type type;  // pagmo's own enum
        std::size_t sources;         // peers whose migrants the r_policy is offered
    };
    for (const TCase c : {TCase{quorvel::pagmo::migration_type::broadcast, 3},
                          TCase{pagmo::migration_type::p2p, 1}}) {
        SCOPED_TRACE(c.sources);
        TRecord_Offer record;
        quorvel::pagmo::migration mig{TSelect_None{}, record, c.type, 11};
        // Peer A: an old group of two, then a newer group of one.
        Send({1, 1, 1, 10.0}, 4, Peer_A);
        Send({1, 1, 2, 11.0}, 4, Peer_A);
        Send({1, 1, 3, 12.0}, 5, Peer_A);
        Send({2, 2, 2, 20.0}, 1, Peer_B);
        Send({3, 3, 3, 30.0}, 9, Peer_C);
        mig.exchange(pop);
        ASSERT_EQ(record.offers->size(), 1u);
        const auto& fs = std::get<2>(record.offers->front());
        EXPECT_EQ(fs.size(), c.sources);
        for (const auto& f : fs) {
            EXPECT_NE(f[0], 10.0) << "superseded by the peer's newer group";
            EXPECT_NE(f[0], 11.0) << "superseded by the peer's newer group";
        }
        EXPECT_EQ(mig.received(), 5u);
    }
}

TEST_F(Migration, Fair_Replace_Decides_And_Taken_Counts_What_It_Put_In) {
    // Multi-objective and constrained populations go through the same calls.
    struct TCase {
        const char* what;
        std::size_t nobj, nec, nic;
    };
    for (const TCase c : {TCase{"single objective", 1, 0, 0}, TCase{"two objectives", 2, 0, 0},
                          TCase{"constrained", 1, 1, 1}}) {
        SCOPED_TRACE(c.what);
        TShaped_Problem shape;
        shape.nobj = c.nobj;
        shape.nec = c.nec;
        shape.nic = c.nic;
        pagmo::problem prob{shape};
        pagmo::population pop{prob, 10, 7};
        quorvel::pagmo::migration mig{TSelect_None{}, pagmo::fair_replace{2}};
        // Three migrants better than anything in the population; fair_replace{2}
        // takes two of them.
        for (int i = 0; i < 3; ++i) {
            vector_double x{1.0, 2.0, 0.25 * i};
            vector_double f = prob.fitness(x);
            for (std::size_t k = 0; k < c.nobj; ++k) f[k] = -100.0 - i;
            x.insert(x.end(), f.begin(), f.end());
            Send(x, 1, i == 0 ? Peer_A : Peer_B);
        }
        EXPECT_EQ(mig.exchange(pop), 2u);
        EXPECT_EQ(mig.taken(), 2u);
        std::size_t found = 0;
        for (const auto& f : pop.get_f()) found += f[0] <= -100.0 ? 1 : 0;
        EXPECT_EQ(found, 2u);
    }
}

TEST_F(Migration, Evolve_Runs_Whole_Rounds_With_An_Exchange_After_Each) {
    pagmo::population pop{pagmo::problem{TShaped_Problem{}}, 10, 4};
    const pagmo::algorithm algo{pagmo::sade{5, 2, 1, 0.0, 0.0}};
    quorvel::pagmo::migration mig;
    pop = quorvel::pagmo::evolve(algo, std::move(pop), 3, mig);
    EXPECT_EQ(pop.get_problem().get_fevals(), 10u + 3u * 5u * 10u);
    EXPECT_EQ(mig.exchanges(), 3u);
    EXPECT_EQ(mig.sent(), 3u);
    // Each round's emigrant came back (loopback): the latest of this source.
    EXPECT_EQ(mig.received(), 3u);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new test_support::Loopback_Directory("quorvel-pagmo-"));
    return RUN_ALL_TESTS();
}
