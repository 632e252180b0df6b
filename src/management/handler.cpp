#include "management/handler.h"

#include "http/json.h"
#include "management/metrics.h"
#include "management/model.h"

#include <fmt/format.h>

#include <utility>

namespace quarl::management {

TunnelController::TunnelController(std::shared_ptr<logx::Logger> logger,
                                   std::shared_ptr<TunnelService> service)
    : logger_(std::move(logger)), service_(std::move(service)) {}

std::shared_ptr<TunnelController> TunnelController::NewTunnelController(
    asio::any_io_executor executor, tunnel::TunnelLimits limits,
    std::shared_ptr<const tls::ServerCertificates> tls) {
  return std::make_shared<TunnelController>(
      logx::NewGeneraLog("TunnelController"),
      TunnelService::NewTunnelService(std::move(executor), limits, std::move(tls)));
}

asio::awaitable<Answer> TunnelController::Pong(const http::Request& request, const http::Match&) {
  // No content type of our own: the body's first bytes label it.
  co_return BodyReply(request, 200, "pong");
}

// Shorter secrets are refused: 16 characters of a random URL-safe text are 96 bits.
constexpr std::size_t MinimumSecretLength = 16;

asio::awaitable<Answer> TunnelController::AddServer(const http::Request& request,
                                                    const http::Match&) {
  BindResult bound = BindWebsocketTunnelServer(request.body());
  if (bound.error) {
    // A body that cannot be bound is answered 400 at once, its error record unlabelled; the 500
    // this handler gives the failure comes too late for the client and reaches only the log.
    Answer answer = BodyReply(request, 400,
                              http::EncodeJson(ToJson(NewErrorResponseWithMessage(*bound.error))));
    answer.loggedStatus = 500;
    co_return answer;
  }
  if (bound.authToken && bound.authToken->size() < MinimumSecretLength) {
    co_return JsonReply(
        request, 400,
        ToJson(NewErrorResponseWithMessage(fmt::format(
            "auth.token: a tunnel secret needs at least {} characters", MinimumSecretLength))));
  }
  if (auto error =
          co_await service_->AddServer(std::move(bound.record), std::move(bound.authToken))) {
    co_return JsonReply(request, 500, ToJson(NewErrorResponseWithMessage(error.Message())));
  }
  co_return JsonReply(request, 200, ToJson(NewSuccessResponse("success")));
}

asio::awaitable<Answer> TunnelController::DelServer(const http::Request& request,
                                                    const http::Match& match) {
  std::string id(match.Param("id"));
  if (id.empty()) {
    co_return JsonReply(request, 200, ToJson(NewErrorResponseWithMessage("缺少参数id")));
  }
  co_await service_->DeleteServer(std::move(id));
  co_return JsonReply(request, 200, ToJson(NewSuccessResponse("删除成功")));
}

asio::awaitable<Answer> TunnelController::ListServer(const http::Request& request,
                                                     const http::Match&) {
  co_return JsonReply(request, 200, ListToJson(service_->ListServer()));
}

asio::awaitable<Answer> TunnelController::Metrics(const http::Request& request,
                                                  const http::Match&) {
  co_return BodyReply(request, 200,
                      FormatPrometheus(ReportTunnels(service_->ListServer()), ReadProcessFigures()),
                      PrometheusContentType);
}

asio::awaitable<Answer> TunnelController::Stats(const http::Request& request, const http::Match&) {
  co_return JsonReply(request, 200, StatsToJson(ReportTunnels(service_->ListServer())));
}

}  // namespace quarl::management
