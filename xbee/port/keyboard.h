// Non-consuming keyboard poll.
#pragma once

// 1 when a character waits on standard input (it stays there for the next getc), else 0.
// Works on a terminal and on a pipe or file; standard input is left as it was found.
int kbhit();
