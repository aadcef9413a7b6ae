// Empty: the target built from it makes the precompiled GoogleTest headers every test program
// reuses.
