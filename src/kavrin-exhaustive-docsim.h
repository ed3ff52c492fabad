// The "exhaustive-docsim" mode: brute-force nearest neighbours.
#pragma once

void RunExhaustiveDocsimSearch();
