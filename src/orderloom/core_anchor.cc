// Keeps the core library non-empty before its first builder lands.
namespace orderloom::core { int anchor = 0; }
