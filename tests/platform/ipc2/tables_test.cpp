// The stub and proxy tables of a live connection: ids, counts, weak proxies, removal that keeps
// a newer proxy, destructors outside the table lock, and release on a runtime thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime_fixture.h"

namespace vyr::testing::ipc {
namespace {

using TablesTest = RuntimeTest;

// A stub whose destructor asks its connection for a stub: it deadlocks if it runs under the
// table lock.
class ReentrantStub final : public IStub {
 public:
  ReentrantStub(void* key, int id, std::shared_ptr<ConnectionHandler> handler, bool* destroyed)
      : key_(key), id_(id), handler_(std::move(handler)), destroyed_(destroyed) {}
  ~ReentrantStub() override {
    handler_->GetStub(id_);
    *destroyed_ = true;
  }
  int GetObjectId() const override { return id_; }
  void* GetObject() const override { return key_; }
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream>,
                                      std::shared_ptr<ConnectionHandler>) override {
    return nullptr;
  }
  void IncreaseReferenceCount() override { ++count_; }
  int DecreaseReferenceCount(int count) override { return count_ -= count; }
  bool IsValid() const override { return true; }

 private:
  void* key_;
  int id_;
  std::shared_ptr<ConnectionHandler> handler_;
  bool* destroyed_;
  int count_ = 1;
};

TEST_F(TablesTest, StubsAreMadeOncePerKeyAndInterfaceWithIdsFromOne) {
  auto service = Publish("svc");
  auto handler = Connect("svc");
  int a = 0;
  int b = 0;
  int made = 0;
  const StubFactory factory = [&](void* key, int id, std::shared_ptr<ConnectionHandler> h) {
    ++made;
    return std::shared_ptr<IStub>(std::make_shared<TestStub>(key, id, h));
  };
  auto first = handler->GetOrCreateStub(&a, "Test", factory);
  EXPECT_EQ(first->GetObjectId(), 1);
  EXPECT_EQ(handler->GetOrCreateStub(&a, "Test", factory), first);
  EXPECT_EQ(std::static_pointer_cast<TestStub>(first)->Count(), 2);
  EXPECT_EQ(handler->GetOrCreateStub(&a, "Other", factory)->GetObjectId(), 2);
  EXPECT_EQ(handler->GetOrCreateStub(&b, "Test", factory)->GetObjectId(), 3);
  EXPECT_EQ(made, 3);
  EXPECT_EQ(handler->GetStub(1), first);
  EXPECT_EQ(handler->GetStub(9), nullptr);

  // Down to zero: gone at once, and the next GetOrCreateStub makes a new one.
  handler->DecreaseStubReferenceCount(first, 1, "Test");
  EXPECT_EQ(handler->GetStub(1), first);
  handler->DecreaseStubReferenceCount(first, 1, "Test");
  EXPECT_EQ(handler->GetStub(1), nullptr);
  EXPECT_EQ(handler->GetOrCreateStub(&a, "Test", factory)->GetObjectId(), 4);
  EXPECT_EQ(made, 4);
}

TEST_F(TablesTest, AStubLeavesTheTableBeforeItsDestructorRuns) {
  auto service = Publish("svc");
  auto handler = Connect("svc");
  int key = 0;
  bool destroyed = false;
  auto stub = handler->GetOrCreateStub(
      &key, "Test", [&](void* k, int id, std::shared_ptr<ConnectionHandler> h) {
        return std::shared_ptr<IStub>(std::make_shared<ReentrantStub>(k, id, h, &destroyed));
      });
  handler->DecreaseStubReferenceCount(std::move(stub), 3, "Test");
  EXPECT_TRUE(destroyed);
}

TEST_F(TablesTest, ProxiesAreHeldWeaklyAndFoundWhileTheyLive) {
  auto service = Publish("svc");
  auto handler = Connect("svc");
  int made = 0;
  const ProxyFactory factory = [&](int id, std::shared_ptr<ConnectionHandler> h) {
    ++made;
    return std::shared_ptr<IProxy>(std::make_shared<TestProxy>(id, h));
  };
  EXPECT_EQ(handler->GetOrCreateProxy(-1, factory), nullptr);
  EXPECT_EQ(made, 0);

  auto proxy = handler->GetOrCreateProxy(0, factory);
  EXPECT_EQ(handler->GetOrCreateProxy(0, factory), proxy);
  EXPECT_EQ(std::static_pointer_cast<TestProxy>(proxy)->Count(), 2);
  EXPECT_EQ(made, 1);
  std::weak_ptr<IProxy> weak = proxy;
  proxy.reset();  // its release request goes to the server's root stub, which stays
  EXPECT_TRUE(weak.expired());
  EXPECT_NE(handler->GetOrCreateProxy(0, factory), nullptr);
  EXPECT_EQ(made, 2);
}

TEST_F(TablesTest, RemoveProxyKeepsANewerLiveProxyForTheSameId) {
  auto service = Publish("svc");
  auto handler = Connect("svc");
  auto proxy = handler->GetOrCreateProxy(0, TestProxy::Factory());
  handler->RemoveProxy(0);  // a live proxy stays
  EXPECT_EQ(handler->GetOrCreateProxy(0, TestProxy::Factory()), proxy);
}

TEST_F(TablesTest, ACallbackDroppedInsideACallIsReleasedWithoutDeadlock) {
  auto server = StartServer("svc");
  auto handler = Connect("svc");
  const int before = LiveStubs();
  int key = 0;
  auto stub = handler->GetOrCreateStub(&key, "Test", TestStub::Factory());
  const int id = stub->GetObjectId();
  stub.reset();
  EXPECT_EQ(LiveStubs(), before + 1);
  // The server calls our object back and drops its proxy inside our call: the release request
  // is made on the server's runtime thread while we wait.
  EXPECT_EQ(Of(handler->Send(Request(0, kCallBackAndDrop, Cat(Int(id), Text("x"))), true)),
            Text("x"));
  EXPECT_EQ(handler->GetStub(id), nullptr);
  EXPECT_EQ(LiveStubs(), before);
}

TEST_F(TablesTest, ALostConnectionReleasesItsStubsAndKeepsItsProxiesValid) {
  auto service = Publish("svc");
  auto handler = Connect("svc");
  const int before = LiveStubs();
  int a = 0;
  int b = 0;
  handler->GetOrCreateStub(&a, "Test", TestStub::Factory());
  handler->GetOrCreateStub(&b, "Test", TestStub::Factory());
  auto proxy = std::static_pointer_cast<TestProxy>(
      handler->GetOrCreateProxy(0, TestProxy::Factory()));
  EXPECT_EQ(LiveStubs(), before + 2);
  const auto death = DeathOf(handler);
  service->UnregisterServerImpl();
  ASSERT_TRUE(Ready(death));
  EXPECT_EQ(LiveStubs(), before - 1);  // ours, and the server's root stub of the connection
  EXPECT_EQ(proxy->Call(kEcho, Text("x")), nullptr);
  // A stub made afterwards is handed out but not kept.
  auto late = handler->GetOrCreateStub(&a, "Test", TestStub::Factory());
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(handler->GetStub(late->GetObjectId()), nullptr);
}

TEST_F(TablesTest, AClientThatServedACallbackClosesItsConnectionWhenItDropsIt) {
  // The worker that served a callback once waited for more work holding the connection: the
  // socket and the thread stayed, and the service never saw the client go.
  auto service = Publish("svc");
  auto handler = Connect("svc");
  const int before = LiveStubs();
  int key = 0;
  {
    auto stub = handler->GetOrCreateStub(&key, "Test", TestStub::Factory());
    ASSERT_NE(handler->Send(Request(0, kKeep, Int(stub->GetObjectId())), true), nullptr);
  }
  std::shared_ptr<TestProxy> callback;
  {
    std::lock_guard lock(Kept::Instance().mutex);
    ASSERT_EQ(Kept::Instance().proxies.size(), 1u);
    callback = Kept::Instance().proxies.front();
    Kept::Instance().proxies.clear();
  }
  EXPECT_EQ(Of(callback->Call(kEcho, Text("cb"))), Text("cb"));  // served by a client's worker
  const auto death = DeathOf(callback->Handler());
  callback.reset();  // released: the client keeps no stub
  ASSERT_TRUE(Eventually([&] { return LiveStubs() == before; }));
  handler.reset();
  EXPECT_TRUE(Ready(death));
}

TEST_F(TablesTest, CountsStayExactUnderConcurrentUse) {
  auto service = Publish("svc");
  auto handler = Connect("svc");
  int key = 0;
  auto stub = std::static_pointer_cast<TestStub>(
      handler->GetOrCreateStub(&key, "Test", TestStub::Factory()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        auto s = handler->GetOrCreateStub(&key, "Test", TestStub::Factory());
        handler->DecreaseStubReferenceCount(s, 1, "Test");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stub->Count(), 1);
  EXPECT_EQ(handler->GetStub(stub->GetObjectId()), stub);
}

}  // namespace
}  // namespace vyr::testing::ipc
