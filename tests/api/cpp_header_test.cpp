// quorvel.hpp as a C++17 user sees it: built with -std=c++17 against the
// shared library alone. One node at a time per process, so the cases run
// one after the other in a working directory with the loopback switch on,
// where broadcasts come back into the node's own queues.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "free_port.h"
#include "loopback_directory.h"
#include "quorvel.hpp"

namespace {

static_assert(__cplusplus == 201703L, "this test checks the header under C++17");

quorvel::node Make_Node() {
    return quorvel::node(quorvel::log_level::none, "127.0.0.1", test_support::Free_Port());
}

TEST(Cpp_Header, Refused_Calls_Throw_With_Their_Result_Code) {
    auto node = Make_Node();
    struct TCase {
        const char* what;
        int code;
        const char* function;
        std::function<void()> call;
    };
    const std::vector<TCase> cases = {
        {"a second node", QUORVEL_WRONG_INIT_STATE, "quorvel_init",
         [] { quorvel::node second(quorvel::log_level::none); }},
        {"no peer within the time", QUORVEL_NO_DATA, "quorvel_wait_for_peers",
         [&] { node.wait_for_peers(1, std::chrono::milliseconds(20)); }},
        {"an empty payload", QUORVEL_INVALID_ARGUMENT, "quorvel_broadcast_candidate",
         [&] { node.broadcast_candidate(std::vector<double>{}, 0); }},
        {"a payload too long", QUORVEL_INVALID_ARGUMENT, "quorvel_broadcast_best",
         [&] { node.broadcast_best(std::vector<double>(QUORVEL_MAX_PAYLOAD_LENGTH + 1, 1.0), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const quorvel::error& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_STREQ(e.function(), c.function);
            EXPECT_NE(std::string(e.what()).find(quorvel::result_name(c.code)), std::string::npos)
                << e.what();
        }
    }
    EXPECT_FALSE(node.try_wait_for_peers(1, std::chrono::milliseconds(0)));
    EXPECT_EQ(node.peers().outbound, 0u);
}

TEST(Cpp_Header, Payloads_Come_Back_Whole_With_Generation_And_Source) {
    auto node = Make_Node();
    EXPECT_FALSE(node.pop_candidate());
    EXPECT_FALSE(node.has_best());
    const std::vector<double> values{1.5, -2.25, 3e300};
    node.broadcast_candidate(values, 7);
    node.broadcast_best(values.data(), 2, 9);
    EXPECT_TRUE(node.has_candidate());
    auto candidate = node.pop_candidate();
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->values, values);
    EXPECT_EQ(candidate->generation, 7u);
    EXPECT_TRUE(quorvel::same_guid(candidate->source, node.guid()));
    quorvel::payload reused;
    reused.values.assign(100, 0.0);
    ASSERT_TRUE(node.pop_best(reused));
    EXPECT_EQ(reused.values, (std::vector<double>{1.5, -2.25}));
    EXPECT_EQ(reused.generation, 9u);
    EXPECT_FALSE(node.pop_best(reused));
    EXPECT_EQ(quorvel::to_string(node.guid()).size(), 38u);
}

TEST(Cpp_Header, A_Node_May_Follow_One_That_Was_Destroyed) {
    for (int round = 0; round < 2; ++round) {
        auto node = Make_Node();
        node.finalize();
        node.finalize();  // a second call returns at once
    }
    {
        auto node = Make_Node();
        EXPECT_TRUE(node.finalize_for(std::chrono::seconds(5)));  // no inbound peer to wait for
        EXPECT_TRUE(node.finalize_for(std::chrono::seconds(5)));
    }
    // An exception thrown while a node lives leaves the library free again.
    try {
        auto node = Make_Node();
        throw std::runtime_error("the optimiser failed");
    } catch (const std::runtime_error&) {
    }
    auto node = Make_Node();
    EXPECT_NE(quorvel::to_string(node.guid()), quorvel::to_string(GUID{}));
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new test_support::Loopback_Directory("quorvel-cpp-header-"));
    return RUN_ALL_TESTS();
}
