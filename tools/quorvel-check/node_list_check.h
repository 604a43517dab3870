// The node list, line by line, as the library reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "check.h"

struct TNode_Identity {
    std::string mBind_Address;  // as the node holds it after loading
    std::uint16_t mBind_Port = 0;
};

// Findings for the node list text `text` of the file shown as `file`.
std::vector<TFinding> Check_Node_List(const std::string& file, const std::string& text,
                                      const TNode_Identity& node, const TCheck_Options& options);
