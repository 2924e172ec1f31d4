// How a sharded fit's coordinator reaches its shards; the caller supplies the transport.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {

class ShardLink {
public:
    virtual ~ShardLink() = default;

    virtual int32_t shards() const = 0;
    // The same request to every shard; their replies in shard order.
    virtual std::vector<std::string> broadcast(const std::string& request) = 0;
    // A request to one shard; its reply.
    virtual std::string call(int32_t shard, const std::string& request) = 0;
};

}  // namespace vantrel
