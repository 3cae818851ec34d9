// A library's link check: the program links every object of the library, so
// each symbol they need must come from what the library links.
int main() { return 0; }
