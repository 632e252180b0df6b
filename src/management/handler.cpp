#include "management/handler.h"

#include "management/metrics.h"
#include "management/model.h"

#include <utility>

namespace quarl::management {

TunnelController::TunnelController(std::shared_ptr<logx::Logger> logger,
                                   std::shared_ptr<TunnelService> service)
    : logger(std::move(logger)), service(std::move(service)) {}

std::shared_ptr<TunnelController> TunnelController::NewTunnelController(
    asio::any_io_executor executor, tunnel::TunnelLimits limits) {
  return std::make_shared<TunnelController>(
      logx::NewGeneraLog("TunnelController"),
      TunnelService::NewTunnelService(std::move(executor), limits));
}

asio::awaitable<void> TunnelController::Pong(Context& ctx) {
  // No status or content type of our own: 200 and the server's labelling of the body.
  ctx.Write("pong");
  co_return;
}

asio::awaitable<void> TunnelController::AddServer(Context& ctx) {
  BindResult bound = BindWebsocketTunnelServer(ctx.Req().body());
  if (bound.error) {
    // The 400 is already on the wire; the 500 asked for here only reaches the request log.
    ctx.AbortWithBindError(*bound.error);
    ctx.JSON(500, ToJson(NewErrorResponseWithMessage(*bound.error)));
    co_return;
  }
  if (auto error = co_await service->AddServer(std::move(bound.record))) {
    ctx.JSON(500, ToJson(NewErrorResponseWithMessage(error.Message())));
    co_return;
  }
  ctx.JSON(200, ToJson(NewSuccessResponse("success")));
}

asio::awaitable<void> TunnelController::DelServer(Context& ctx) {
  std::string id(ctx.Param("id"));
  if (id.empty()) {
    ctx.JSON(200, ToJson(NewErrorResponseWithMessage("缺少参数id")));
    co_return;
  }
  co_await service->DeleteServer(std::move(id));
  ctx.JSON(200, ToJson(NewSuccessResponse("删除成功")));
}

asio::awaitable<void> TunnelController::ListServer(Context& ctx) {
  ctx.JSON(200, ListToJson(service->ListServer()));
  co_return;
}

asio::awaitable<void> TunnelController::Metrics(Context& ctx) {
  ctx.Status(200);
  ctx.Header(http::beast_http::field::content_type, PrometheusContentType);
  ctx.Write(FormatPrometheus(ReportTunnels(service->ListServer()), ReadProcessFigures()));
  co_return;
}

asio::awaitable<void> TunnelController::Stats(Context& ctx) {
  ctx.JSON(200, StatsToJson(ReportTunnels(service->ListServer())));
  co_return;
}

}  // namespace quarl::management
