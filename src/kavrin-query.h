// The "query" mode.
#pragma once

void RunQuery();
