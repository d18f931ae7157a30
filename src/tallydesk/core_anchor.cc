// Keeps the core library non-empty before its first parser lands.
namespace tallydesk::core { int anchor = 0; }
