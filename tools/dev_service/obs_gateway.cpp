/*
 * Translates between obs-websocket v5 messages and the relay's JSON. Incoming text becomes a
 * GatewayMessage: an identify, a reidentify, a request or a violation that carries its close code.
 * A request is turned into a relay message under a correlation id, and the same GatewayRequest is
 * needed again to build the answer, because only it holds the client's requestId. No state is kept
 * here, so whether a client has identified before it sends requests is for the caller to track.
 */
#include "dev_service/obs_gateway.hpp"

namespace sorvel::dev {

using nlohmann::json;

namespace {

std::string write(const json& value) {
  // The replace handler turns invalid UTF-8 into the replacement character; the default handler
  // would throw on it.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool is_op(const json& op) {
  // Guards the get<std::uint64_t>() in the switch: -1, 1.0 and "1" all fail here.
  return op.is_number_unsigned();
}

json request_status(bool result, int code, const std::string& comment = {}) {
  json status = {{"code", code}, {"result", result}};
  if (!comment.empty()) status["comment"] = comment;
  return status;
}

std::string response(const GatewayRequest& request, json status, const json& data) {
  json d = {{"requestId", request.request_id},
            {"requestStatus", std::move(status)},
            {"requestType", request.request_type}};
  if (!data.is_null()) d["responseData"] = data;  // OBS leaves it out when there is none
  return write(json{{"d", std::move(d)}, {"op", 7}});
}

}  // namespace

GatewayMessage read_gateway_message(std::string_view text) {
  // Malformed text gives a discarded value, which is not an object, so it ends in the same 4002
  // violation as valid JSON like [1].
  json message = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return GatewayViolation{obs_close::kMessageDecodeError, "not JSON"};
  auto op = message.find("op");
  if (op == message.end() || !is_op(*op)) {
    return GatewayViolation{obs_close::kMissingDataField, "missing op"};
  }
  auto d = message.find("d");
  if (d == message.end() || !d->is_object()) {
    return GatewayViolation{obs_close::kMissingDataField, "missing d"};
  }
  // Example: {"op":1,"d":{"rpcVersion":2}} passes both checks above and closes with 4010, while
  // "rpcVersion":"1" closes with 4004 and an empty d with 4003.
  switch (op->get<std::uint64_t>()) {
    case 1: {
      auto rpc = d->find("rpcVersion");
      if (rpc == d->end()) return GatewayViolation{obs_close::kMissingDataField, "rpcVersion"};
      if (!rpc->is_number_unsigned()) {
        return GatewayViolation{obs_close::kInvalidDataFieldType, "rpcVersion"};
      }
      if (*rpc != 1) return GatewayViolation{obs_close::kUnsupportedRpcVersion, "rpcVersion"};
      return GatewayIdentify{1};
    }
    case 3:
      return GatewayReidentify{};
    case 6: {
      auto type = d->find("requestType");
      auto id = d->find("requestId");
      if (type == d->end() || id == d->end()) {
        return GatewayViolation{obs_close::kMissingDataField, "requestType and requestId"};
      }
      if (!type->is_string() || !id->is_string()) {
        return GatewayViolation{obs_close::kInvalidDataFieldType, "requestType or requestId"};
      }
      GatewayRequest request{type->get<std::string>(), id->get<std::string>(), std::nullopt};
      // requestData is optional. A value that is not an object is dropped rather than refused,
      // which keeps request_data an object whenever it is set.
      if (auto data = d->find("requestData"); data != d->end() && data->is_object()) {
        request.request_data = std::move(*data);
      }
      return request;
    }
    default:
      return GatewayViolation{obs_close::kUnknownOpCode, "unsupported op"};
  }
}

std::string gateway_hello() {
  // Op 0 opens the exchange. The version offered is the one read_gateway_message accepts in the
  // Identify that follows.
  return write(json{{"d", {{"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", 1}}}, {"op", 0}});
}

std::string gateway_identified() {
  return write(json{{"d", {{"negotiatedRpcVersion", 1}}}, {"op", 2}});
}

std::string relay_request_message(const std::string& correlation_id,
                                  const GatewayRequest& request) {
  // The client's requestId is not sent along; the correlation id stands in for it on the relay.
  json message = {{"correlationId", correlation_id}, {"requestType", request.request_type}};
  if (request.request_data) message["requestData"] = *request.request_data;
  return write(message);
}

std::string request_response_message(const GatewayRequest& request, const json& query_response) {
  json data = nullptr;
  // Success is the starting point, replaced only by a requestStatus that is an object. A null
  // responseData counts as absent, since response() leaves null out.
  json status = request_status(true, obs_status::kSuccess);
  if (query_response.is_object()) {
    if (auto it = query_response.find("responseData"); it != query_response.end()) data = *it;
    if (auto it = query_response.find("requestStatus");
        it != query_response.end() && it->is_object()) {
      status = *it;
    }
  }
  return response(request, std::move(status), data);
}

std::string failed_response_message(const GatewayRequest& request, int code,
                                    const std::string& comment) {
  return response(request, request_status(false, code, comment), nullptr);
}

}  // namespace sorvel::dev
