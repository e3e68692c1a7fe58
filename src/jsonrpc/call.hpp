#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace jsonrpc {

// A remote method bound to a client. `Call` is the transport's concrete call
// class (which adds the invocation), `Client` its client class; a sub-name
// lookup yields another `Call` on the same client, so call["getModel"] on a
// call named "Vantic" names "Vantic.getModel". A call keeps its client alive.
template <class Call, class Client>
class JsonCallBase {
public:
    JsonCallBase(std::shared_ptr<Client> client, std::string name)
        : _client(std::move(client)), _name(std::move(name)) {}

    Call operator[](std::string_view sub_name) const {
        std::string name = _name;
        name += _client->separator();
        name += sub_name;
        return Call(_client, std::move(name));
    }

    const std::string& name() const { return _name; }
    const std::shared_ptr<Client>& client() const { return _client; }
    std::string to_string() const { return _name; }

    friend std::ostream& operator<<(std::ostream& out, const JsonCallBase& call) { return out << call._name; }

protected:
    std::shared_ptr<Client> _client;
    std::string _name;
};

}  // namespace jsonrpc
