/*
 * Checks that the record and event types compare by value, member by member, so any change to an
 * optional field, a URL or the order of list entries makes two records unequal.
 */
#include <gtest/gtest.h>

#include <QUrl>

#include "download/records.h"

using namespace Vantrel;

TEST(Records, SummariesCompareByValue) {
    MediaSummary summary;
    summary.Title = "Clip";
    summary.Duration = 12.5;
    summary.Thumbnail = QUrl("https://i.example/t.jpg");
    summary.VideoBytes = 1000;
    summary.InfoFile = "/tmp/a.json";
    summary.Playlist = PlaylistInfo{"List", 3};
    summary.CanonicalUrl = "https://v.example/w?v=1";
    MediaSummary copy = summary;
    EXPECT_EQ(copy, summary);
    copy.Playlist = std::nullopt;
    EXPECT_NE(copy, summary);
    copy = summary;
    copy.Thumbnail = QUrl("https://i.example/other.jpg");
    EXPECT_NE(copy, summary);

    // Built from playlist info, the entries (URL, title, optional duration, a fourth defaulted
    // member) and a flag.
    const PlaylistListing listing{
        PlaylistInfo{"L", 2}, {PlaylistEntry{"u1", "a", 1.0, {}}, PlaylistEntry{"u2", "b", {}, {}}}, false};
    PlaylistListing reordered = listing;
    std::swap(reordered.Entries[0], reordered.Entries[1]);
    EXPECT_NE(reordered, listing);
}

// Events compare equal only with the same kind and equal members; an Engine event compares the
// RunEvent it wraps, down to an optional SecondsRemaining that is set or absent.
TEST(Records, EventKindsCompareByKindAndMembers) {
    EXPECT_EQ(RunEvent(RunEvent::Processing{}), RunEvent(RunEvent::Processing{}));
    EXPECT_EQ(JobEvent(JobEvent::Retrying{2}), JobEvent(JobEvent::Retrying{2}));
    EXPECT_NE(JobEvent(JobEvent::Retrying{1}), JobEvent(JobEvent::Retrying{2}));
    EXPECT_NE(JobEvent(JobEvent::UpdatingEngine{}), JobEvent(JobEvent::Delivering{}));

    const RunEvent progress = RunEvent::Progress{DownloadProgress{0.5, 100, 10.0, std::nullopt}};
    const JobEvent engine = JobEvent::Engine{progress};
    ASSERT_TRUE(engine.Is<JobEvent::Engine>());
    EXPECT_EQ(engine.As<JobEvent::Engine>()->Event.As<RunEvent::Progress>()->Value.DownloadedBytes, 100);
    EXPECT_NE(engine, JobEvent(JobEvent::Engine{RunEvent::Progress{DownloadProgress{0.5, 100, 10.0, 3.0}}}));
    EXPECT_NE(engine, JobEvent(JobEvent::Engine{RunEvent::Processing{}}));
}
