// Keeps the core library non-empty before its first cipher lands.
namespace sealkit::core { int anchor = 0; }
