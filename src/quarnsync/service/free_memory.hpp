#pragma once

namespace quarnsync {

// Gives the heap's free pages back to the system. Between passes the service
// holds its prepared data and little else, but what a pass freed (answers
// read, datasets written, the handles of controllers called) lies in pieces
// between the data that stays, where the heap does not give it back by
// itself. A few milliseconds; called once a pass's work is done.
void give_back_free_memory();

}  // namespace quarnsync
