/*
 * Checks how CKIVElement hands its calls on to the elements in m_listDownstream. Chain adds a way
 * to fill that list, and RecordingElement overrides some of the calls to log them and answer with
 * set results, so a test can read which element was reached, in what order, and whose result came
 * back.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/KIVElement.h"

namespace {

// Records the calls it receives and answers Start with a chosen result.
class RecordingElement : public CKIVElement {
public:
    explicit RecordingElement(int startResult = 0, int stopResult = 0)
        : m_startResult(startResult), m_stopResult(stopResult) {}
    int Start() override {
        calls.push_back("Start");
        return m_startResult;
    }
    int Stop() override {
        calls.push_back("Stop");
        return m_stopResult;
    }
    int PushData(std::shared_ptr<CKIVDataBuffer> buffer) override {
        calls.push_back("PushData");
        last = buffer;
        // Differs from the default answer of 0, so the chain's result can be traced to this
        // element.
        return 5;
    }
    int SetProperty(int id, float value, long long extra) override {
        // std::to_string prints six decimals, so 0.5f is recorded as 0.500000.
        calls.push_back("SetProperty " + std::to_string(id) + " " + std::to_string(value) + " " + std::to_string(extra));
        return 0;
    }
    std::vector<std::string> calls;
    std::shared_ptr<CKIVDataBuffer> last;

private:
    int m_startResult;
    int m_stopResult;
};

class Chain : public CKIVElement {
public:
    void Add(std::shared_ptr<CKIVElement> e) { m_listDownstream.push_back(std::move(e)); }
};

TEST(KIVElement, FreshElementAnswersDefaults) {
    CKIVElement e;
    EXPECT_EQ(e.Start(), 0);
    EXPECT_EQ(e.Stop(), 0);
    EXPECT_EQ(e.Pause(), 0);
    EXPECT_EQ(e.Flush(), 0);
    EXPECT_EQ(e.Close(), 0);
    EXPECT_EQ(e.SetProperty(1, 2.0f, 3), 0);
    EXPECT_EQ(e.PushData(std::make_shared<CKIVDataBuffer>(10)), 0);
    int dummy = 0;
    EXPECT_EQ(e.SetParam(&dummy, sizeof(dummy)), 257);
    EXPECT_EQ(e.GetParam(&dummy), 257);
    EXPECT_EQ(e.GetProperty(&dummy), 257);
    // out starts with a 9 to show that the type is appended and the vector is not cleared.
    std::vector<int> in, out{9};
    e.GetInputTypes(in);
    e.GetOutputTypes(out);
    EXPECT_EQ(in, std::vector<int>{0});
    EXPECT_EQ(out, (std::vector<int>{9, 0}));
}

TEST(KIVElement, StartStopsAtTheFirstFailure) {
    struct Case {
        int first, second;
        bool secondStarted;
    } cases[] = {{0, -1, true}, {-1, 0, false}, {0, 0, true}};
    for (const auto& c : cases) {
        Chain chain;
        auto a = std::make_shared<RecordingElement>(c.first);
        auto b = std::make_shared<RecordingElement>(c.second);
        chain.Add(a);
        chain.Add(b);
        // With {-1, 0} the first element's -1 comes back and the second is not called; with {0,
        // -1} both are called and the -1 is the second's.
        EXPECT_EQ(chain.Start(), c.first ? c.first : c.second);
        EXPECT_EQ(b->calls.size(), c.secondStarted ? 1u : 0u);
    }
}

TEST(KIVElement, OtherOperationsReachEveryElementAndAnswerWithTheLast) {
    Chain chain;
    auto a = std::make_shared<RecordingElement>(0, -7);
    auto b = std::make_shared<RecordingElement>(0, 3);
    chain.Add(a);
    chain.Add(b);
    // The -7 of the first element neither stops the walk nor shows in the result, since the last
    // answer, 3, replaces it.
    EXPECT_EQ(chain.Stop(), 3);
    auto buffer = std::make_shared<CKIVDataBuffer>(4);
    EXPECT_EQ(chain.PushData(buffer), 5);
    EXPECT_EQ(a->last, buffer);
    EXPECT_EQ(b->last, buffer);
    EXPECT_EQ(chain.SetProperty(2, 0.5f, 9), 0);
    EXPECT_EQ(b->calls.back(), "SetProperty 2 0.500000 9");
    EXPECT_EQ(a->calls, (std::vector<std::string>{"Stop", "PushData", "SetProperty 2 0.500000 9"}));
}

}  // namespace
