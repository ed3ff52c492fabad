// The "experimental-rf" mode: interactive relevance feedback.
#pragma once

void RunExperimentalRF();
