// The floor of Corvel's own libraries: a program that does nothing, linked to every shared
// library Corvel needs at start.
int main() { return 0; }
