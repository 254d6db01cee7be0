// Adds and removes the running program's run-at-logon entry. No result is
// looked at: the caller has already stored the user's choice.
#pragma once

namespace bf {

void AddToStartUp();
void RemoveFromStartUp();

}  // namespace bf
