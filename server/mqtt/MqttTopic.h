#pragma once
// The topic of a line: a pattern in which the first "%d" stands for the controller id and the
// second for the door id. Every other character, "%" included, is taken as written, so no
// pattern can make the formatting read what is not there.

#include <string>
#include <string_view>
#include <vector>

class CTopicPattern {
public:
    explicit CTopicPattern(std::string_view pattern);
    // Replaces the text of topic with the topic of that controller and door.
    void Format(int nControlID, int nDoorID, std::string& topic) const;

private:
    std::vector<std::string> m_pieces;  // the text around the "%d"s: one more than there are ids
};
