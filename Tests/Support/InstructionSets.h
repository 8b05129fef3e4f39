#pragma once

#include "Platform/ML/Runtime/InstructionSet.h"

#include <vector>

namespace norvel::test {

// The runtime's instruction sets this processor can run, the generic one first; tests limit
// the kernels to each in turn.
inline std::vector<platform::runtime::kernels::InstructionSet> availableInstructionSets() {
    using platform::runtime::kernels::InstructionSet;
    std::vector<InstructionSet> sets;
    for (auto set : {InstructionSet::generic, InstructionSet::avx2, InstructionSet::avx512})
        if (set <= platform::runtime::kernels::bestInstructionSet()) sets.push_back(set);
    return sets;
}

// Restores the best instruction set and the byte instructions when a test ends, whatever it
// limited the kernels to.
struct InstructionSetScope {
    InstructionSetScope() = default;
    InstructionSetScope(const InstructionSetScope&) = delete;
    InstructionSetScope& operator=(const InstructionSetScope&) = delete;
    ~InstructionSetScope() {
        platform::runtime::kernels::useInstructionSet(platform::runtime::kernels::bestInstructionSet());
        platform::runtime::kernels::useByteInstructions(true);
    }
};

}  // namespace norvel::test
