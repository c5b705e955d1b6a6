// The service process. Start-up is built up in the service core; until then the executable only
// exists so that every library links into it.
int main() { return 0; }
