// The "experimental-rf" mode: interactive relevance feedback.
#pragma once

// Reads topic lines from standard input until a line "EOF". Each topic is
// ranked, then has 1000 turns: the best name not yet shown goes to standard
// output, and the answer read back is a count of feedback lines, which with
// the topic re-rank the head of what is left. "EOF" closes a topic's turns.
void RunExperimentalRF();
