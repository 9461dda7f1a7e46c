/*
 * Process entry that hands control to helper_main, which never returns.
 */
#include "app/helper_main.h"

int main() { zorvat::helper_main(); }
