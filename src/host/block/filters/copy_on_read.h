// The copy-on-read filter, for the jobs that insert it.

#pragma once

namespace zova {

struct BlockNode;

/// Takes the filter out of the graph (its parents move to its child) and drops the caller's reference.
void cor_filter_drop(BlockNode* cor_filter_bs);

}  // namespace zova
