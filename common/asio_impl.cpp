// asio's compiled parts (its scheduler, reactor, timer queues, error categories), built once here: with
// ASIO_SEPARATE_COMPILATION the units that use asio leave them out instead of each emitting its own copy.
#include <asio/impl/src.hpp>
