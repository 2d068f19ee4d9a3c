// Service setup tool.
int main() { return 0; }
