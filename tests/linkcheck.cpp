// Linked with one area and the areas before it: the link fails when the
// area calls into a later one.
int main() { return 0; }
