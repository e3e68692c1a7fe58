/*
 * One outcome is kept per left record: remembering it with another right record replaces the
 * earlier one, and a lookup for that then finds nothing.
 */
#include "quarnsync/assembly/comparison_memo.hpp"

namespace quarnsync {

const bool* ComparisonMemo::find(RecordEntry left, RecordEntry right) const {
    const auto found = _outcomes.find(left);
    return found != _outcomes.end() && found->second.first == right ? &found->second.second : nullptr;
}

void ComparisonMemo::remember(RecordEntry left, RecordEntry right, bool equal) {
    _outcomes.insert_or_assign(left, std::make_pair(right, equal));
}

}  // namespace quarnsync
